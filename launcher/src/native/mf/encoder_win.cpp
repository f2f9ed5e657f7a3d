// Media Foundation encoder transforms: the hardware H.264 and HEVC encoders the system lists,
// and the Windows software H.264 encoder.
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <wmcodecdsp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/src/native/mf/encoder.h"
#include "launcher/src/native/mf/mf_win.h"
#include "platform/wide.h"

namespace tarnvex {

namespace {

// Opens a Media Foundation encoder for a named profile and turns raw frames into access units for
// a sink. open_encoder_from builds the two media types, then takes either the software transform
// or the first hardware candidate that configure_transform accepts. The resulting MfEncoder keeps
// the transform, its stream settings and the frame counter in State, which encode_frame and
// write_access_unit share. A non-null event generator in State marks an asynchronous transform,
// which decides whether a frame waits for a request first or drains output afterwards. mf_start
// has to succeed before an encoder is opened.
Error hr_error(HRESULT hr, std::string_view what) {
    return with_context(os_error(static_cast<std::uint32_t>(hr)), std::string(what));
}

// A call that succeeds but gives no interface counts as a failure.
Error null_error(std::string_view what) { return with_context(os_error(static_cast<std::uint32_t>(E_POINTER)), std::string(what)); }

// Runs the call once and returns from the enclosing function on failure, so it fits only functions
// whose result can be built from fail(). The variadic part lets the call contain commas, and the
// loop makes the macro a single statement.
#define TX_HR(what, ...)                                     \
    do {                                                     \
        HRESULT tx_hr_ = (__VA_ARGS__);                      \
        if (FAILED(tx_hr_)) return fail(hr_error(tx_hr_, what)); \
    } while (0)

// Longest wait in encode_frame for an asynchronous transform to ask for input.
constexpr auto kStallLimit = std::chrono::milliseconds(1250);
// Floor for output buffers allocated here: a transform that reports 4096 bytes still gets
// 1,048,576.
constexpr DWORD kMinOutputBuffer = 1'048'576;

// Media Foundation stores sizes and ratios as two 32-bit halves of one value: 64 by 48 becomes (64
// << 32) | 48. The widening must come before the shift, since shifting a 32-bit value by 32 is
// undefined.
std::uint64_t pack(std::uint32_t high, std::uint32_t low) { return (std::uint64_t{high} << 32) | low; }

}  // namespace

// Members go in reverse order: the event generator before the transform.
struct MfEncoder::State {
    Com<IMFTransform> transform;
    // Null for synchronous transforms; encode_frame chooses its mode by this.
    Com<IMFMediaEventGenerator> events;  // asynchronous (hardware) transforms only
    // Frames stamped so far; multiplied by frame_duration it gives the next sample time.
    std::uint64_t frame_index = 0;
    // In units of 100 ns, as sample times are: 333,333 at 30 frames per second.
    std::uint64_t frame_duration = 0;
    // Tells write_access_unit whether the transform brings its own output samples.
    std::uint32_t output_flags = 0;
    std::uint32_t output_size = 0;
};

MfEncoder::MfEncoder(std::string name, bool hevc, std::unique_ptr<State> state)
    : name_(std::move(name)), hevc_(hevc), state_(std::move(state)) {}
// The moves and the destructor are defaulted here, after State is defined, because destroying a
// State needs the complete type. A moved-from encoder has no State left and must not encode.
MfEncoder::MfEncoder(MfEncoder&&) noexcept = default;
MfEncoder& MfEncoder::operator=(MfEncoder&&) noexcept = default;
MfEncoder::~MfEncoder() = default;

// Each success needs one mf_stop on the same thread, because COM initialisation is counted per
// thread.
Status mf_start() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return fail(hr_error(hr, "CoInitializeEx"));
    hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(hr)) {
        // Balances the CoInitializeEx above, so a failed start leaves nothing for the caller to
        // undo.
        CoUninitialize();
        return fail(hr_error(hr, "MFStartup"));
    }
    return {};
}

// Undoes mf_start in reverse order, as Media Foundation itself relies on COM.
void mf_stop() {
    (void)MFShutdown();
    CoUninitialize();
}

namespace {

// Sets the attributes that the encoded output and the raw input have in common; open_encoder_from
// adds the ones that differ.
Result<Com<IMFMediaType>> video_media_type(std::uint32_t width, std::uint32_t height, std::uint32_t rate,
                                           const GUID& subtype) {
    Com<IMFMediaType> type;
    TX_HR("MFCreateMediaType", MFCreateMediaType(type.put()));
    if (!type) return fail(null_error("MFCreateMediaType"));
    TX_HR("MF_MT_MAJOR_TYPE", type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    TX_HR("MF_MT_SUBTYPE", type->SetGUID(MF_MT_SUBTYPE, subtype));
    TX_HR("MF_MT_FRAME_SIZE", type->SetUINT64(MF_MT_FRAME_SIZE, pack(width, height)));
    // The rate is a fraction, so 30 frames per second is stored as 30 over 1.
    TX_HR("MF_MT_FRAME_RATE", type->SetUINT64(MF_MT_FRAME_RATE, pack(rate, 1)));
    TX_HR("MF_MT_PIXEL_ASPECT_RATIO", type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack(1, 1)));
    TX_HR("MF_MT_INTERLACE_MODE", type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive));
    return type;
}

}  // namespace

Result<std::vector<Com<IMFActivate>>> hardware_encoders(const GUID& subtype) {
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, subtype};
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    // The null input type leaves the input format open, so candidates are matched by output
    // subtype only. NV12 support shows up later, when configure_transform sets the input type.
    TX_HR("MFTEnumEx", MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                                 nullptr, &output, &found, &count));
    std::vector<Com<IMFActivate>> list;
    for (UINT32 i = 0; found && i < count; ++i)
        if (found[i]) list.emplace_back(found[i]);
    // Frees only the array. The references it held now belong to the list.
    CoTaskMemFree(found);
    return list;
}

namespace {

Result<Com<IMFTransform>> software_h264_encoder() {
    Com<IMFTransform> transform;
    TX_HR("software H.264 encoder", CoCreateInstance(CLSID_CMSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER,
                                                     __uuidof(IMFTransform), transform.put_void()));
    if (!transform) return fail(null_error("software H.264 encoder"));
    return transform;
}

}  // namespace

// Takes over the transform and borrows the media types. On failure the transform's reference is
// dropped on return, and no encoder exists.
Result<MfEncoder> configure_transform(IMFMediaType* output_type, IMFMediaType* input_type, Com<IMFTransform> transform,
                                      bool asynchronous, std::string name, std::uint32_t rate, bool hevc) {
    auto state = std::make_unique<MfEncoder::State>();
    if (asynchronous) {
        Com<IMFAttributes> attributes;
        TX_HR("GetAttributes", transform->GetAttributes(attributes.put()));
        if (!attributes) return fail(null_error("GetAttributes"));
        // An asynchronous transform refuses streaming calls until the client sets this, so it
        // comes before the media types.
        TX_HR("MF_TRANSFORM_ASYNC_UNLOCK", attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE));
        TX_HR("IMFMediaEventGenerator",
              transform->QueryInterface(__uuidof(IMFMediaEventGenerator), state->events.put_void()));
        if (!state->events) return fail(null_error("IMFMediaEventGenerator"));
    }
    {
        // Low latency is only a wish: a transform without attributes, or one that rejects the
        // setting, is still used.
        Com<IMFAttributes> attributes;
        if (SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes)
            (void)attributes->SetUINT32(MF_LOW_LATENCY, TRUE);
    }
    // The output type goes first because Microsoft's encoders accept an input type only once the
    // output is known.
    TX_HR("SetOutputType", transform->SetOutputType(0, output_type, 0));
    TX_HR("SetInputType", transform->SetInputType(0, input_type, 0));
    MFT_OUTPUT_STREAM_INFO info{};
    // Asked after both types are set, since the buffer needs can depend on them.
    TX_HR("GetOutputStreamInfo", transform->GetOutputStreamInfo(0, &info));
    state->output_flags = info.dwFlags;
    state->output_size = info.cbSize;
    TX_HR("MFT_MESSAGE_NOTIFY_BEGIN_STREAMING", transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    // An asynchronous transform begins to send input requests after this message, and encode_frame
    // waits for those.
    TX_HR("MFT_MESSAGE_NOTIFY_START_OF_STREAM", transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
    state->frame_duration = frame_duration_for(rate);
    state->frame_index = 0;
    // Moved last, because the calls above still go through the local reference.
    state->transform = std::move(transform);
    return MfEncoder(std::move(name), hevc, std::move(state));
}

namespace {

// The friendly name from a zero-filled buffer of 256 UTF-16 units, trailing NULs removed.
std::string friendly_name(IMFActivate* activate) {
    wchar_t buffer[256] = {};
    (void)activate->GetString(MFT_FRIENDLY_NAME_Attribute, buffer, 256, nullptr);
    // Converts all 256 units, so the unused tail turns into NUL characters that the loop below
    // strips.
    std::string name = narrow(std::wstring_view(buffer, 256));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

// One access unit out of the transform, if it has one ready (the result says whether).
Result<bool> write_access_unit(MfEncoder::State& s, bool hevc, UnitSink& sink) {
    // Stays empty when the transform supplies the sample; the comparison further down relies on
    // that.
    Com<IMFSample> own;
    MFT_OUTPUT_DATA_BUFFER data{};
    data.dwStreamID = 0;
    if (!(s.output_flags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES)) {
        Com<IMFMediaBuffer> buffer;
        TX_HR("MFCreateSample", MFCreateSample(own.put()));
        if (!own) return fail(null_error("MFCreateSample"));
        TX_HR("MFCreateMemoryBuffer", MFCreateMemoryBuffer(std::max<DWORD>(s.output_size, kMinOutputBuffer), buffer.put()));
        if (!buffer) return fail(null_error("MFCreateMemoryBuffer"));
        TX_HR("AddBuffer", own->AddBuffer(buffer.get()));
        data.pSample = own.get();
    }
    DWORD status = 0;
    HRESULT hr = s.transform->ProcessOutput(0, 1, &data, &status);
    // An event collection handed back here belongs to the caller, even when the call failed.
    if (data.pEvents) data.pEvents->Release();
    // A sample the transform made itself is ours to release.
    Com<IMFSample> made(data.pSample != own.get() ? data.pSample : nullptr);
    // The normal end of a drain, not an error. It is tested after the clean-up above so that
    // nothing leaks on this path.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
    if (FAILED(hr)) return fail(hr_error(hr, "ProcessOutput"));
    IMFSample* sample = data.pSample;
    if (!sample) return false;

    // A sample may hold several buffers; this joins them so that the unit can be read in one
    // piece.
    Com<IMFMediaBuffer> contiguous;
    TX_HR("ConvertToContiguousBuffer", sample->ConvertToContiguousBuffer(contiguous.put()));
    if (!contiguous) return fail(null_error("ConvertToContiguousBuffer"));
    BYTE* bytes = nullptr;
    DWORD length = 0;
    TX_HR("Lock", contiguous->Lock(&bytes, nullptr, &length));
    // Copied out so that the buffer is already unlocked when the sink runs.
    std::vector<std::byte> unit(length);
    if (length) std::memcpy(unit.data(), bytes, length);
    TX_HR("Unlock", contiguous->Unlock());
    TX_TRY(deliver_access_unit(unit, hevc, sink));
    return true;
}

}  // namespace

// Asynchronous transforms are waited on first, and units that become ready during the wait are
// written then, so a unit usually leaves during a later call. Synchronous ones take the frame at
// once and are drained before the return.
Status MfEncoder::encode_frame(std::span<const std::byte> frame, UnitSink& sink) {
    State& s = *state_;
    if (s.events) {
        // The transform must ask for this frame in time; output events meanwhile do not count.
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (std::chrono::steady_clock::now() - start >= kStallLimit) return fail("Encoder stalled");
            Com<IMFMediaEvent> event;
            // Polls instead of blocking, since a blocking GetEvent could outlast the stall limit.
            HRESULT hr = s.events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
            if (hr == MF_E_NO_EVENTS_AVAILABLE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (FAILED(hr)) return fail(hr_error(hr, "GetEvent"));
            if (!event) return fail(null_error("GetEvent"));
            HRESULT event_status = S_OK;
            TX_HR("GetStatus", event->GetStatus(&event_status));
            // GetEvent can succeed and still deliver the report of a failed operation; the event's
            // own status carries that.
            if (FAILED(event_status)) return fail(hr_error(event_status, "encoder event"));
            MediaEventType type = MEUnknown;
            TX_HR("GetType", event->GetType(&type));
            if (type == METransformHaveOutput) {
                TX_TRY(write_access_unit(s, hevc_, sink));
            } else if (type == METransformNeedInput) {
                // One request allows one ProcessInput, so the loop ends here and the frame below
                // uses the request up.
                break;
            }
        }
    }

    const DWORD size = static_cast<DWORD>(frame.size());
    Com<IMFSample> sample;
    Com<IMFMediaBuffer> buffer;
    TX_HR("MFCreateSample", MFCreateSample(sample.put()));
    if (!sample) return fail(null_error("MFCreateSample"));
    TX_HR("MFCreateMemoryBuffer", MFCreateMemoryBuffer(size, buffer.put()));
    if (!buffer) return fail(null_error("MFCreateMemoryBuffer"));
    BYTE* bytes = nullptr;
    TX_HR("Lock", buffer->Lock(&bytes, nullptr, nullptr));
    std::memcpy(bytes, frame.data(), size);
    TX_HR("Unlock", buffer->Unlock());
    // A new memory buffer has a current length of zero; without this the transform would see no
    // data.
    TX_HR("SetCurrentLength", buffer->SetCurrentLength(size));
    TX_HR("AddBuffer", sample->AddBuffer(buffer.get()));
    // At 30 frames per second, frame 2 gets the time 2 * 333,333 = 666,666.
    TX_HR("SetSampleTime", sample->SetSampleTime(static_cast<LONGLONG>(s.frame_index * s.frame_duration)));
    TX_HR("SetSampleDuration", sample->SetSampleDuration(static_cast<LONGLONG>(s.frame_duration)));
    ++s.frame_index;
    TX_HR("ProcessInput", s.transform->ProcessInput(0, sample.get(), 0));

    // Drains until the transform wants input again; a synchronous transform may refuse the next
    // frame while output is pending.
    if (!s.events) {
        for (;;) {
            bool wrote = TX_TRY(write_access_unit(s, hevc_, sink));
            if (!wrote) break;
        }
    }
    return {};
}

Result<MfEncoder> open_encoder_from(std::string_view profile_name, std::uint32_t width, std::uint32_t height,
                                    const HardwareEncoderList& hardware) {
    auto profile = find_encoder_profile(profile_name);
    if (!profile) return fail("Unknown profile");
    const GUID& codec = profile->hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264;
    auto output_type = TX_TRY(video_media_type(width, height, profile->frames_per_second, codec));
    auto input_type = TX_TRY(video_media_type(width, height, profile->frames_per_second, MFVideoFormat_NV12));
    TX_HR("MF_MT_AVG_BITRATE", output_type->SetUINT32(MF_MT_AVG_BITRATE, profile->bit_rate));
    TX_HR("MF_MT_MPEG2_PROFILE", output_type->SetUINT32(MF_MT_MPEG2_PROFILE, profile->codec_profile));
    // A stride equal to the width means rows without padding, so frames must be tightly packed.
    TX_HR("MF_MT_DEFAULT_STRIDE", input_type->SetUINT32(MF_MT_DEFAULT_STRIDE, width));

    if (profile->software) {
        auto transform = TX_TRY(software_h264_encoder());
        return configure_transform(output_type.get(), input_type.get(), std::move(transform), false, "CPU",
                                   profile->frames_per_second, profile->hevc);
    }
    // A failed enumeration is returned as it is, unlike an empty list, which ends in the general
    // message below.
    auto candidates = TX_TRY(hardware(codec));
    for (auto& activate : candidates) {
        std::string name = friendly_name(activate.get());
        Com<IMFTransform> transform;
        HRESULT hr = activate->ActivateObject(__uuidof(IMFTransform), transform.put_void());
        if (SUCCEEDED(hr) && transform) {
            // The error of a refusing candidate is dropped and the next one is tried. The
            // transform was moved into the call, so its reference is gone before ShutdownObject
            // runs.
            auto encoder = configure_transform(output_type.get(), input_type.get(), std::move(transform), true,
                                               std::move(name), profile->frames_per_second, profile->hevc);
            // The remaining candidates are released without being shut down.
            if (encoder) return encoder;
        }
        (void)activate->ShutdownObject();
        activate.reset();
    }
    return fail("No hardware transform");
}

Result<MfEncoder> open_encoder(std::string_view profile, std::uint32_t width, std::uint32_t height) {
    return open_encoder_from(profile, width, height, hardware_encoders);
}

}  // namespace tarnvex
