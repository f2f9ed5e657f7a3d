// The Media Foundation encoder against fake transforms and activation objects: the candidate
// order, the media types, the event loop of asynchronous transforms and the output framing.
#include <windows.h>

#include <mferror.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "launcher/src/native/mf/mf_win.h"
#include "platform/wide.h"

namespace tarnvex {
namespace {

using namespace std::string_literals;

// Checks the encoder's calls and output without real encoders. A test hands open_encoder_from a
// list of FakeActivate objects, each of which makes a FakeTransform that follows a Behaviour; one
// test passes the transform straight to configure_transform. The fakes record what they are asked
// in a shared Log, and Collect gathers the units that come out. Samples, buffers, events and
// attributes are real Media Foundation objects, so the fixture starts the platform around each
// test.
struct Log {
    // Activation objects and transforms write to the same list, so it shows the order of calls
    // across candidates.
    std::vector<std::string> calls;
    // References to the types set last, so their attributes can be read after the encoder is open.
    Com<IMFMediaType> output_type, input_type;
    std::vector<std::pair<LONGLONG, LONGLONG>> samples;  // time, duration
};

// The defaults describe a willing transform that needs output samples from its caller and asks for
// a new frame after each input. The synchronous test fills the members by position, so their order
// matters.
struct Behaviour {
    bool refuse_output_type = false;
    bool provides_samples = false;
    bool stall = false;  // asks for the first input only
    // The s suffix keeps the embedded NULs: the string is 8 bytes long, a four-byte start code and
    // four bytes of payload.
    std::string unit = "\0\0\0\1\x65\x88\x84\x00"s;
};

// One object plays both kinds of transform. ProcessInput queues events for the asynchronous path
// and raises pending_, which ProcessOutput lowers, so a synchronous caller can ignore the queue.
// It lives on the heap and deletes itself with its last reference.
class FakeTransform final : public IMFTransform, public IMFMediaEventGenerator {
public:
    FakeTransform(std::shared_ptr<Log> log, Behaviour b) : log_(std::move(log)), b_(std::move(b)) {
        MFCreateAttributes(attributes_.put(), 4);
    }
    IMFAttributes* attributes() const { return attributes_.get(); }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        // Two bases bring in IUnknown, so the cast has to name one; IMFTransform is used for both
        // ids, which gives the object a single COM identity.
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
            *out = static_cast<IMFTransform*>(this);
        } else if (iid == __uuidof(IMFMediaEventGenerator)) {
            *out = static_cast<IMFMediaEventGenerator*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // The pointer just handed out is a new reference, which the caller has to release.
        AddRef();
        return S_OK;
    }
    // The counter is a plain integer, so the fake must stay on one thread.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is copied first, because refs_ is gone after the delete.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // IMFTransform
    STDMETHODIMP GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
    // Methods that the encoder does not call answer E_NOTIMPL.
    STDMETHODIMP GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
        *info = {};
        info->dwFlags = b_.provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
        // Far below the encoder's own minimum of 1,048,576 bytes, so that minimum decides the
        // buffer size.
        info->cbSize = 4096;
        return S_OK;
    }
    // Hands out the same store each time, so a test can read back what configure_transform set.
    STDMETHODIMP GetAttributes(IMFAttributes** out) override {
        attributes_->AddRef();
        *out = attributes_.get();
        return S_OK;
    }
    STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP SetInputType(DWORD, IMFMediaType* type, DWORD) override {
        log_->calls.push_back("SetInputType");
        // Com takes over a reference instead of adding one, so the log needs its own.
        type->AddRef();
        log_->input_type = Com<IMFMediaType>(type);
        return S_OK;
    }
    STDMETHODIMP SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        log_->calls.push_back("SetOutputType");
        // The call is logged before the refusal, so a refused candidate still leaves a trace in
        // the order of calls.
        if (b_.refuse_output_type) return MF_E_INVALIDMEDIATYPE;
        type->AddRef();
        log_->output_type = Com<IMFMediaType>(type);
        return S_OK;
    }
    STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        if (message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING) log_->calls.push_back("BEGIN_STREAMING");
        if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
            log_->calls.push_back("START_OF_STREAM");
            // The first request for input. Without it, the first encode_frame on an asynchronous
            // encoder would wait until the stall limit.
            events_.push_back(METransformNeedInput);
        }
        return S_OK;
    }
    STDMETHODIMP ProcessInput(DWORD, IMFSample* sample, DWORD) override {
        // The value -1 would show up in the log if the encoder had set no time or duration.
        LONGLONG time = -1, duration = -1;
        sample->GetSampleTime(&time);
        sample->GetSampleDuration(&duration);
        log_->samples.emplace_back(time, duration);
        ++pending_;
        // Output is announced before the next request, so the following encode_frame writes this
        // unit before it gets its turn.
        events_.push_back(METransformHaveOutput);
        // A stalling transform sends no second request, which leaves the next frame waiting.
        if (!b_.stall) events_.push_back(METransformNeedInput);
        return S_OK;
    }
    STDMETHODIMP ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* data, DWORD*) override {
        if (count != 1) return E_INVALIDARG;
        // Ends the drain of a synchronous encoder: one input gives one unit, and the second call
        // lands here.
        if (pending_ == 0) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        --pending_;
        Com<IMFMediaBuffer> buffer;
        if (b_.provides_samples) {
            // A transform that provides samples expects an empty slot, so this catches an encoder
            // that allocates anyway.
            if (data->pSample) return E_INVALIDARG;
            // The new reference goes out through the structure, and the encoder has to release it.
            MFCreateSample(&data->pSample);
            MFCreateMemoryBuffer(static_cast<DWORD>(b_.unit.size()), buffer.put());
            data->pSample->AddBuffer(buffer.get());
        } else {
            if (!data->pSample) return E_INVALIDARG;
            // Takes the buffer that the encoder attached to its own sample, so the unit is written
            // in place.
            data->pSample->GetBufferByIndex(0, buffer.put());
        }
        BYTE* bytes = nullptr;
        DWORD max = 0;
        buffer->Lock(&bytes, &max, nullptr);
        if (max < b_.unit.size()) return E_FAIL;
        std::memcpy(bytes, b_.unit.data(), b_.unit.size());
        buffer->Unlock();
        // The encoder reads only as much as the current length says, which for a new buffer is
        // zero.
        buffer->SetCurrentLength(static_cast<DWORD>(b_.unit.size()));
        return S_OK;
    }

    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** out) override {
        // Insists on polling: a blocking request would leave the encoder unable to watch its time
        // limit.
        if (!(flags & MF_EVENT_FLAG_NO_WAIT)) return E_INVALIDARG;
        if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
        MediaEventType type = events_.front();
        events_.pop_front();
        // The event carries S_OK, so it passes the encoder's status check and only its type
        // matters.
        return MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, out);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
    STDMETHODIMP QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override { return E_NOTIMPL; }

private:
    // Private, so that the object can end only through Release.
    ~FakeTransform() = default;
    // The creator holds the first reference, which Com takes over without adding another.
    ULONG refs_ = 1;
    std::shared_ptr<Log> log_;
    Behaviour b_;
    Com<IMFAttributes> attributes_;
    std::deque<MediaEventType> events_;
    // Inputs whose unit has not been fetched yet.
    int pending_ = 0;
};

// An activation object with a real attribute store (for the friendly name) that makes a fake.
class FakeActivate final : public IMFActivate {
public:
    FakeActivate(std::shared_ptr<Log> log, std::wstring name, Behaviour b)
        : log_(std::move(log)), name_(std::move(name)), b_(std::move(b)) {
        // A real store holds the friendly name, and the encoder reads it through the forwarded
        // GetString.
        MFCreateAttributes(store_.put(), 1);
        store_->SetString(MFT_FRIENDLY_NAME_Attribute, name_.c_str());
    }
    // Borrowed, without a reference: usable only while an encoder still holds the transform.
    FakeTransform* made = nullptr;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFAttributes) || iid == __uuidof(IMFActivate)) {
            *out = static_cast<IMFActivate*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // The new transform starts with one reference and QueryInterface adds the caller's. Release
    // then drops the first, so the caller is left as the only owner.
    STDMETHODIMP ActivateObject(REFIID iid, void** out) override {
        log_->calls.push_back("activate " + narrow(name_));
        auto* t = new FakeTransform(log_, b_);
        made = t;
        HRESULT hr = t->QueryInterface(iid, out);
        t->Release();
        return hr;
    }
    // Only logs the call, which is enough to show which candidates were given up.
    STDMETHODIMP ShutdownObject() override {
        log_->calls.push_back("shutdown " + narrow(name_));
        return S_OK;
    }
    STDMETHODIMP DetachObject() override { return E_NOTIMPL; }

// Each use passes its parameters and arguments with their parentheses, so the name followed by
// args already forms a complete call on the store.
#define TX_FORWARD(name, params, args) \
    STDMETHODIMP name params override { return store_->name args; }
    TX_FORWARD(GetItem, (REFGUID k, PROPVARIANT* v), (k, v))
    TX_FORWARD(GetItemType, (REFGUID k, MF_ATTRIBUTE_TYPE* t), (k, t))
    TX_FORWARD(CompareItem, (REFGUID k, REFPROPVARIANT v, BOOL* r), (k, v, r))
    TX_FORWARD(Compare, (IMFAttributes * a, MF_ATTRIBUTES_MATCH_TYPE t, BOOL* r), (a, t, r))
    TX_FORWARD(GetUINT32, (REFGUID k, UINT32* v), (k, v))
    TX_FORWARD(GetUINT64, (REFGUID k, UINT64* v), (k, v))
    TX_FORWARD(GetDouble, (REFGUID k, double* v), (k, v))
    TX_FORWARD(GetGUID, (REFGUID k, GUID* v), (k, v))
    TX_FORWARD(GetStringLength, (REFGUID k, UINT32* n), (k, n))
    TX_FORWARD(GetString, (REFGUID k, LPWSTR v, UINT32 n, UINT32* l), (k, v, n, l))
    TX_FORWARD(GetAllocatedString, (REFGUID k, LPWSTR* v, UINT32* l), (k, v, l))
    TX_FORWARD(GetBlobSize, (REFGUID k, UINT32* n), (k, n))
    TX_FORWARD(GetBlob, (REFGUID k, UINT8* b, UINT32 n, UINT32* l), (k, b, n, l))
    TX_FORWARD(GetAllocatedBlob, (REFGUID k, UINT8** b, UINT32* n), (k, b, n))
    TX_FORWARD(GetUnknown, (REFGUID k, REFIID i, LPVOID* v), (k, i, v))
    TX_FORWARD(SetItem, (REFGUID k, REFPROPVARIANT v), (k, v))
    TX_FORWARD(DeleteItem, (REFGUID k), (k))
    TX_FORWARD(DeleteAllItems, (), ())
    TX_FORWARD(SetUINT32, (REFGUID k, UINT32 v), (k, v))
    TX_FORWARD(SetUINT64, (REFGUID k, UINT64 v), (k, v))
    TX_FORWARD(SetDouble, (REFGUID k, double v), (k, v))
    TX_FORWARD(SetGUID, (REFGUID k, REFGUID v), (k, v))
    TX_FORWARD(SetString, (REFGUID k, LPCWSTR v), (k, v))
    TX_FORWARD(SetBlob, (REFGUID k, const UINT8* b, UINT32 n), (k, b, n))
    TX_FORWARD(SetUnknown, (REFGUID k, IUnknown* u), (k, u))
    TX_FORWARD(LockStore, (), ())
    TX_FORWARD(UnlockStore, (), ())
    TX_FORWARD(GetCount, (UINT32 * n), (n))
    TX_FORWARD(GetItemByIndex, (UINT32 i, GUID* k, PROPVARIANT* v), (i, k, v))
    TX_FORWARD(CopyAllItems, (IMFAttributes * d), (d))
#undef TX_FORWARD

private:
    ~FakeActivate() = default;
    ULONG refs_ = 1;
    std::shared_ptr<Log> log_;
    std::wstring name_;
    Behaviour b_;
    Com<IMFAttributes> store_;
};

// Joins delimiter and unit into one string, so a test compares the bytes just as they would stand
// in the stream. The delimiter adds nothing when the unit already has its own.
class Collect final : public UnitSink {
public:
    Status put(std::span<const std::byte> delimiter, std::span<const std::byte> unit) override {
        std::string u(reinterpret_cast<const char*>(delimiter.data()), delimiter.size());
        u.append(reinterpret_cast<const char*>(unit.data()), unit.size());
        units.push_back(u);
        return {};
    }
    std::vector<std::string> units;
};

class FakeTransforms : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without the platform.
    void SetUp() override { ASSERT_TRUE(mf_start()); }
    void TearDown() override { mf_stop(); }

    // Shared with the fakes, which may outlive the test's own use of them.
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    // One NV12 picture of 64 by 48: 3072 bytes of luma and 1536 of chroma, 4608 in all, every byte
    // at mid-level.
    std::vector<std::byte> frame_ = std::vector<std::byte>(64 * 48 * 3 / 2, std::byte{128});
};

// A missing attribute reads as 0, which differs from the values the tests expect, so it fails the
// comparison.
UINT64 u64(IMFAttributes* a, const GUID& key) {
    UINT64 v = 0;
    a->GetUINT64(key, &v);
    return v;
}
UINT32 u32(IMFAttributes* a, const GUID& key) {
    UINT32 v = 0;
    a->GetUINT32(key, &v);
    return v;
}
// A missing key gives GUID_NULL, which matches none of the expected types.
GUID guid(IMFAttributes* a, const GUID& key) {
    GUID v = GUID_NULL;
    a->GetGUID(key, &v);
    return v;
}

// Three candidates, of which the first refuses its output type: the encoder has to give it up,
// settle on the second and leave the third alone.
TEST_F(FakeTransforms, ARefusingCandidateIsShutDownAndTheNextOneEncodes) {
    FakeActivate* good = nullptr;
    auto list = [&](const GUID& subtype) -> Result<std::vector<Com<IMFActivate>>> {
        EXPECT_EQ(subtype, MFVideoFormat_H264);
        std::vector<Com<IMFActivate>> v;
        Behaviour refuse;
        refuse.refuse_output_type = true;
        v.emplace_back(new FakeActivate(log_, L"First MFT", refuse));
        good = new FakeActivate(log_, L"Second MFT", {});
        // Balanced by the Com named keep below, which takes over this extra reference.
        good->AddRef();  // kept by the test after the list is gone
        v.emplace_back(good);
        v.emplace_back(new FakeActivate(log_, L"Third MFT", {}));
        return v;
    };
    auto encoder = open_encoder_from("--video-h264-eco", 64, 48, list);
    ASSERT_TRUE(good);
    // Keeps the activation object alive, so that its pointer to the transform can be read further
    // down.
    Com<IMFActivate> keep(good);
    ASSERT_TRUE(encoder) << flatten(encoder.error());
    EXPECT_EQ(encoder->encoder_name(), "Second MFT");
    EXPECT_FALSE(encoder->hevc());
    // The first candidate is shut down before the second is activated and gets no input type after
    // its refusal. The second is not shut down, and the third does not appear at all.
    EXPECT_EQ(log_->calls,
              (std::vector<std::string>{"activate First MFT", "SetOutputType", "shutdown First MFT",
                                        "activate Second MFT", "SetOutputType", "SetInputType", "BEGIN_STREAMING",
                                        "START_OF_STREAM"}));

    // The media types of the profile and the transform's attributes.
    IMFAttributes* out = log_->output_type.get();
    IMFAttributes* in = log_->input_type.get();
    EXPECT_EQ(guid(out, MF_MT_MAJOR_TYPE), MFMediaType_Video);
    EXPECT_EQ(guid(out, MF_MT_SUBTYPE), MFVideoFormat_H264);
    // Width in the high half, height in the low half.
    EXPECT_EQ(u64(out, MF_MT_FRAME_SIZE), (64ull << 32) | 48);
    EXPECT_EQ(u64(out, MF_MT_FRAME_RATE), (30ull << 32) | 1);
    EXPECT_EQ(u64(out, MF_MT_PIXEL_ASPECT_RATIO), (1ull << 32) | 1);
    EXPECT_EQ(u32(out, MF_MT_INTERLACE_MODE), static_cast<UINT32>(MFVideoInterlace_Progressive));
    EXPECT_EQ(u32(out, MF_MT_AVG_BITRATE), 10'000'000u);
    EXPECT_EQ(u32(out, MF_MT_MPEG2_PROFILE), 77u);
    EXPECT_EQ(guid(in, MF_MT_SUBTYPE), MFVideoFormat_NV12);
    EXPECT_EQ(u32(in, MF_MT_DEFAULT_STRIDE), 64u);
    ASSERT_TRUE(good->made);
    // The encoder still holds the transform here, so the borrowed pointer is valid.
    EXPECT_EQ(u32(good->made->attributes(), MF_TRANSFORM_ASYNC_UNLOCK), 1u);
    EXPECT_EQ(u32(good->made->attributes(), MF_LOW_LATENCY), 1u);

    // Each frame waits for the transform's request; output events are written as they come.
    Collect sink;
    // Frame 0 uses the request queued at the start of the stream; frames 1 and 2 use those that
    // follow the inputs before them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder->encode_frame(frame_, sink)) << i;
    // A second has 10,000,000 units of 100 ns; divided by 30 and rounded down that is 333,333 per
    // frame, and each time is a multiple of it.
    EXPECT_EQ(log_->samples, (std::vector<std::pair<LONGLONG, LONGLONG>>{{0, 333'333}, {333'333, 333'333},
                                                                         {666'666, 333'333}}));
    // The output of frame n is written while frame n+1 waits for its turn.
    ASSERT_EQ(sink.units.size(), 2u);
    // The fake's unit has no access unit delimiter, so the six H.264 delimiter bytes come first.
    EXPECT_EQ(sink.units[0], "\0\0\0\1\x09\xF0\0\0\0\1\x65\x88\x84\x00"s);
}

// Covers where candidates come from: no query for the software profile, and one message for both
// an empty list and a list of refusals. An error from the list itself comes through unchanged.
TEST_F(FakeTransforms, TheSoftwareProfileNeverAsksForHardware) {
    bool asked = false;
    auto list = [&](const GUID&) -> Result<std::vector<Com<IMFActivate>>> {
        asked = true;
        return std::vector<Com<IMFActivate>>{};
    };
    (void)open_encoder_from("--video", 64, 48, list);
    // The result of the open is ignored above because it depends on the machine; only the missing
    // query counts.
    EXPECT_FALSE(asked);

    auto none = open_encoder_from("--video-hevc-high", 64, 48, list);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No hardware transform");
    EXPECT_TRUE(asked);
    auto refused = open_encoder_from("--video-hevc-ultra", 64, 48, [&](const GUID& subtype) -> Result<std::vector<Com<IMFActivate>>> {
        EXPECT_EQ(subtype, MFVideoFormat_HEVC);
        std::vector<Com<IMFActivate>> v;
        Behaviour refuse;
        refuse.refuse_output_type = true;
        v.emplace_back(new FakeActivate(log_, L"Only MFT", refuse));
        return v;
    });
    ASSERT_FALSE(refused);
    // The refusal's own error is not reported; the general message takes its place.
    EXPECT_EQ(refused.error().message, "No hardware transform");
    auto failed = open_encoder_from("--video-vaapi", 64, 48, [](const GUID&) -> Result<std::vector<Com<IMFActivate>>> {
        return fail("enumeration failed");
    });
    ASSERT_FALSE(failed);
    // Not replaced by the general message, since the failure came before there were candidates to
    // try.
    EXPECT_EQ(failed.error().message, "enumeration failed");
}

// The first frame goes in on the initial request. For the second, the queue holds only the first
// frame's output event, so encode_frame writes that unit and then polls an empty queue until its
// limit.
TEST_F(FakeTransforms, AStalledTransformFailsTheFrame) {
    Behaviour stall;
    stall.stall = true;
    auto encoder = open_encoder_from("--video-hevc-high", 64, 48, [&](const GUID&) -> Result<std::vector<Com<IMFActivate>>> {
        std::vector<Com<IMFActivate>> v;
        v.emplace_back(new FakeActivate(log_, L"Slow MFT", stall));
        return v;
    });
    ASSERT_TRUE(encoder) << flatten(encoder.error());
    Collect sink;
    ASSERT_TRUE(encoder->encode_frame(frame_, sink));
    // Taken before the call, so the measured time cannot be shorter than the encoder's own wait.
    auto start = std::chrono::steady_clock::now();
    auto second = encoder->encode_frame(frame_, sink);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Encoder stalled");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1250));
    // The output of the first frame still went out, with the HEVC delimiter.
    ASSERT_EQ(sink.units.size(), 1u);
    // Only the start is compared: seven bytes of start code and HEVC delimiter, ahead of the
    // fake's unit.
    EXPECT_TRUE(sink.units[0].starts_with("\0\0\0\1\x46\x01\x50"s));
}

// Passes the fake as a synchronous transform, so each unit must come out during the same
// encode_frame call. The cases cover both ways of allocating samples, units with and without a
// delimiter, and one without a start code.
TEST_F(FakeTransforms, SynchronousTransformsAreDrainedAfterEachFrame) {
    struct Case {
        Behaviour b;
        bool hevc;
        std::vector<std::string> units;
        // Null when the frame should succeed; otherwise the expected message, and units is not
        // compared.
        const char* error;
    } cases[] = {
        // The transform's own samples, a unit that already has its delimiter.
        {{false, true, false, "\0\0\1\x09\xF0\0\0\1\x65\x88"s}, false, {"\0\0\1\x09\xF0\0\0\1\x65\x88"s}, nullptr},
        {{false, false, false, "\0\0\0\1\x46\x01\x50\0\0\1\x26\x01"s}, true, {"\0\0\0\1\x46\x01\x50\0\0\1\x26\x01"s}, nullptr},
        {{false, false, false, "\0\0\0\1\x40\x01\x0c"s}, true, {"\0\0\0\1\x46\x01\x50\0\0\0\1\x40\x01\x0c"s}, nullptr},
        {{false, true, false, "AVCC"s}, false, {}, "Expected Annex B"},
    };
    for (const auto& c : cases) {
        // A log for each case, so the samples of earlier cases do not add up.
        auto log = std::make_shared<Log>();
        Com<IMFTransform> transform(new FakeTransform(log, c.b));
        Com<IMFMediaType> out, in;
        // Empty types are enough, because the fake stores them without looking inside.
        MFCreateMediaType(out.put());
        MFCreateMediaType(in.put());
        // With false the event generator is not fetched, so the events that the fake queues stay
        // unread.
        auto encoder = configure_transform(out.get(), in.get(), std::move(transform), false, "CPU", 24, c.hevc);
        ASSERT_TRUE(encoder) << flatten(encoder.error());
        EXPECT_EQ(encoder->encoder_name(), "CPU");
        Collect sink;
        auto s = encoder->encode_frame(frame_, sink);
        if (c.error) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(s) << flatten(s.error());
        EXPECT_EQ(sink.units, c.units);
        // At 24 frames per second a frame lasts 10,000,000 / 24 = 416,666 units, rounded down.
        EXPECT_EQ(log->samples, (std::vector<std::pair<LONGLONG, LONGLONG>>{{0, 416'666}}));
    }
}

TEST_F(FakeTransforms, FriendlyNamesAreDecodedWhole) {
    auto encoder = open_encoder_from("--video-h264-eco", 64, 48, [&](const GUID&) -> Result<std::vector<Com<IMFActivate>>> {
        std::vector<Com<IMFActivate>> v;
        // The unit D800 is half of a surrogate pair with no partner, so it has no valid UTF-8
        // form.
        v.emplace_back(new FakeActivate(log_, std::wstring(L"GPU \xD800 enc"), {}));
        return v;
    });
    ASSERT_TRUE(encoder) << flatten(encoder.error());
    // The lone half becomes U+FFFD, the bytes EF BF BD, and the text after it is kept rather than
    // cut off.
    EXPECT_EQ(encoder->encoder_name(), "GPU \xEF\xBF\xBD enc");
}

}  // namespace
}  // namespace tarnvex
