/*
 * Turns captured desktop pictures into an H.264 byte stream with OpenH264. The capture loop hands
 * each picture to a feed object, which calls encode_frame to scale it, convert it to I420, encode
 * it and write the result to the sink. The encoder object keeps the last converted picture, so a
 * repeat can encode it again without new pixels. The encoded size is fixed when the encoder is
 * created, and a later change of desktop size is an error, not a reconfiguration.
 */
#include "host/src/native/software.h"

#include <wels/codec_api.h>

#include <chrono>
#include <cstring>
#include <string>

#include "host/src/native/capture.h"
#include "host/src/native/nv12.h"

namespace tarnvex {

namespace {

constexpr std::uint32_t kMaxLong = 1920, kMaxShort = 1080;
constexpr int kBitRate = 8'000'000;
constexpr float kFrameRate = 24.0f;

Error openh264_error(const char* what, int code) {
    return make_error(std::string("OpenH264 ") + what + " failed (" + std::to_string(code) + ")");
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Picks one scale for both sides and never enlarges. The limits go with the longer and shorter
// side, not with width and height, so 1080 × 1920 passes unchanged just as 1920 × 1080 does.
Result<TargetSize> software_target_size(std::uint32_t width, std::uint32_t height) {
    if (width < 16 || width > 8192 || height < 16 || height > 8192) return fail("Unsupported display size");
    const std::uint64_t longer = std::max(width, height), shorter = std::min(width, height);
    // scale = min(1, 1920 / longer, 1080 / shorter) as the fraction num / den.
    std::uint64_t num = 1, den = 1;
    if (longer > kMaxLong || shorter > kMaxShort) {
        // Compares 1920 / longer with 1080 / shorter by cross-multiplying, which avoids rounding,
        // and takes the smaller ratio. For 3440 × 1440, 2764800 <= 3715200, so the scale is 1920 /
        // 3440.
        if (kMaxLong * shorter <= kMaxShort * longer) {
            num = kMaxLong;
            den = longer;
        } else {
            num = kMaxShort;
            den = shorter;
        }
    }
    TargetSize t;
    // Multiplying before dividing keeps the precision, and clearing the low bit gives the even
    // sides that 4:2:0 chroma needs. At 3440 × 1440 the height goes from 803 to 802.
    t.width = static_cast<std::uint32_t>(width * num / den) & ~1u;
    t.height = static_cast<std::uint32_t>(height * num / den) & ~1u;
    // Long thin displays pass the first check but can shrink too far: 8192 × 16 would become 1920
    // × 2.
    if (std::min(t.width, t.height) < 16) return fail("Unsupported aspect ratio");
    return t;
}

// The result points either into the frame or into scratch, so it lasts only as long as that buffer
// stays alive and unresized. Callers compare it with frame.data to learn which one they got.
const std::uint8_t* scale_desktop_frame(const DesktopFrame& frame, std::uint32_t target_width,
                                        std::uint32_t target_height, std::vector<std::uint8_t>& scratch) {
    // Padded rows must be copied even at the same size, because the rest of the function promises
    // rows of exactly target_width * 4 bytes.
    if (target_width == frame.width && target_height == frame.height && frame.stride == std::size_t{frame.width} * 4)
        return frame.data;
    scratch.resize(std::size_t{target_width} * target_height * 4);
    // The source column for each target column is the same in every row, so the divisions are done
    // once per picture.
    std::vector<std::uint32_t> columns(target_width);
    for (std::uint32_t x = 0; x < target_width; ++x)
        columns[x] = static_cast<std::uint32_t>(std::uint64_t{x} * frame.width / target_width);
    for (std::uint32_t y = 0; y < target_height; ++y) {
        const auto sy = static_cast<std::size_t>(std::uint64_t{y} * frame.height / target_height);
        const auto* src = reinterpret_cast<const std::uint32_t*>(frame.data + sy * frame.stride);
        auto* dst = scratch.data() + std::size_t{y} * target_width * 4;
        for (std::uint32_t x = 0; x < target_width; ++x) std::memcpy(dst + std::size_t{x} * 4, src + columns[x], 4);
    }
    return scratch.data();
}

// The member initialisers have already set codec_ to null, so the assignment finds no old encoder
// to release.
SoftwareEncoder::SoftwareEncoder(SoftwareEncoder&& o) noexcept { *this = std::move(o); }

// The codec handle has a single owner. The old one is released first, and the exchange leaves the
// source with null so that its destructor does not destroy the handle a second time.
SoftwareEncoder& SoftwareEncoder::operator=(SoftwareEncoder&& o) noexcept {
    if (this != &o) {
        if (codec_) {
            codec_->Uninitialize();
            WelsDestroySVCEncoder(codec_);
        }
        codec_ = std::exchange(o.codec_, nullptr);
        target_width = o.target_width;
        target_height = o.target_height;
        source_width = o.source_width;
        source_height = o.source_height;
        has_frame = o.has_frame;
        picture_ = std::move(o.picture_);
        chroma_row_ = std::move(o.chroma_row_);
        scratch_ = std::move(o.scratch_);
        output_ = std::move(o.output_);
        started_ms_ = o.started_ms_;
    }
    return *this;
}

SoftwareEncoder::~SoftwareEncoder() {
    if (codec_) {
        codec_->Uninitialize();
        WelsDestroySVCEncoder(codec_);
    }
}

Result<SoftwareEncoder> new_software_encoder(std::uint32_t source_width, std::uint32_t source_height) {
    auto target = TX_TRY(software_target_size(source_width, source_height));
    SoftwareEncoder enc;
    enc.source_width = source_width;
    enc.source_height = source_height;
    enc.target_width = target.width;
    enc.target_height = target.height;
    // From here enc owns the handle, so the error returns below release it through the destructor.
    if (int rc = WelsCreateSVCEncoder(&enc.codec_); rc != 0 || !enc.codec_) return fail(openh264_error("create", rc));
    // Under load the library warns on standard error, which the stream's viewer sees; keep it
    // quiet before and after initialisation.
    int quiet = WELS_LOG_QUIET;
    enc.codec_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

    SEncParamExt p;
    std::memset(&p, 0, sizeof(p));
    // The defaults overwrite the whole structure, so the settings that follow have to come after
    // this call.
    enc.codec_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(target.width);
    p.iPicHeight = static_cast<int>(target.height);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(target.width);
    layer.iVideoHeight = static_cast<int>(target.height);
    layer.fFrameRate = kFrameRate;
    layer.iSpatialBitrate = kBitRate;
    layer.iMaxSpatialBitrate = kBitRate;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = kBitRate;
    p.fMaxFrameRate = kFrameRate;
    // At 24 frames/s this asks for an intra picture about once a second, which bounds how long a
    // decoder waits for a point to start from.
    p.uiIntraPeriod = 24;
    p.iMultipleThreadIdc = 2;
    // Lets the rate control drop pictures to hold the bit rate; encode_frame therefore has to
    // accept a call that yields no bytes.
    p.bEnableFrameSkip = true;
    p.bEnableAdaptiveQuant = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableSceneChangeDetect = true;
    p.bEnableDenoise = false;
    p.bEnableLongTermReference = false;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iLtrMarkPeriod = 30;
    if (int rc = enc.codec_->InitializeExt(&p); rc != 0) return fail(openh264_error("initialisation", rc));
    enc.codec_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    int format = videoFormatI420;
    enc.codec_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

    const std::size_t luma = std::size_t{target.width} * target.height;
    // One buffer holds all three planes. Both sides are even, so luma divides by 4: at 1920 ×
    // 1080, U starts at 2073600, V at 2592000, and the total is 3110400 bytes.
    enc.picture_.assign(luma + luma / 2, 0);
    enc.chroma_row_.resize(target.width);
    enc.started_ms_ = now_ms();
    return enc;
}

Status encode_frame(SoftwareEncoder& enc, const std::optional<DesktopFrame>& frame, ByteSink& out) {
    const std::uint32_t tw = enc.target_width, th = enc.target_height;
    const std::size_t luma = std::size_t{tw} * th;
    std::uint8_t* y = enc.picture_.data();
    std::uint8_t* u = y + luma;
    std::uint8_t* v = u + luma / 4;
    // Without a frame the planes still hold the last conversion, which is what gets encoded.
    // Before the first conversion they hold only zeros, so a repeat is refused.
    if (!frame) {
        if (!enc.has_frame) return fail("No desktop frame");
    } else {
        const DesktopFrame& f = *frame;
        // The stride limit and height limit are tested before the product, which keeps stride *
        // height at 2^29 or less. Conversion and scaling rely on these checks and do no bounds
        // checks of their own.
        if (f.width < 2 || f.width > 8192 || f.height < 2 || f.height > 8192 || f.stride < std::size_t{f.width} * 4 ||
            f.stride > 65536 || f.length < f.stride * f.height || !f.data)
            return fail("Invalid desktop frame");
        if (f.width != enc.source_width || f.height != enc.source_height) return fail("Desktop size changed");
        const std::uint8_t* bgra = scale_desktop_frame(f, tw, th, enc.scratch_);
        // Scaled pictures have packed rows, whatever the stride of the captured frame was.
        const std::size_t stride = bgra == f.data ? f.stride : std::size_t{tw} * 4;
        bgra_to_i420(bgra, stride, tw, th, y, tw, u, v, tw / 2, enc.chroma_row_.data());
        enc.has_frame = true;
    }

    SSourcePicture pic;
    std::memset(&pic, 0, sizeof(pic));
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(tw);
    pic.iPicHeight = static_cast<int>(th);
    pic.iStride[0] = static_cast<int>(tw);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(tw / 2);
    pic.pData[0] = y;
    pic.pData[1] = u;
    pic.pData[2] = v;
    // Milliseconds since the encoder was created, from a steady clock, so changes of the wall
    // clock cannot move timestamps backwards.
    pic.uiTimeStamp = now_ms() - enc.started_ms_;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (int rc = enc.codec_->EncodeFrame(&pic, &info); rc != cmResultSuccess) return fail(openh264_error("encoding", rc));

    enc.output_.clear();
    if (info.eFrameType != videoFrameTypeSkip) {
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            std::size_t bytes = 0;
            // The NAL units of a layer lie one after another in pBsBuf, so the sum of their
            // lengths is the size of the layer.
            for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            enc.output_.insert(enc.output_.end(), layer.pBsBuf, layer.pBsBuf + bytes);
        }
    }
    // A skipped picture is a success. Returning before the delimiter keeps a lone delimiter out of
    // the stream.
    if (enc.output_.empty()) return {};
    TX_TRY(out.write(kAccessUnitDelimiter));
    return out.write(enc.output_);
}

namespace {

class EncoderFeed final : public FrameSink {
public:
    // Both references are borrowed, so the encoder and the sink must outlive the feed.
    EncoderFeed(SoftwareEncoder& enc, ByteSink& out) : enc_(enc), out_(out) {}
    Status frame(const std::uint8_t* bgra) override {
        // The loop passes only a pointer, so the picture is described as packed rows at the
        // encoder's source size; the pointer must really cover width * height * 4 bytes.
        DesktopFrame f{bgra, std::size_t{enc_.source_width} * enc_.source_height * 4, enc_.source_width,
                       enc_.source_height, std::size_t{enc_.source_width} * 4};
        return encode_frame(enc_, f, out_);
    }
    Status repeat() override { return encode_frame(enc_, std::nullopt, out_); }

private:
    SoftwareEncoder& enc_;
    ByteSink& out_;
};

}  // namespace

Error stream_software_video(ByteSink& connection, std::uint32_t width, std::uint32_t height) {
    // The encoder comes first, so an unsupported size fails before a capture is opened. Both get
    // the same size, which encode_frame requires.
    auto enc = new_software_encoder(width, height);
    if (!enc) return enc.error();
    auto capture = open_desktop_capture(width, height);
    if (!capture) return capture.error();
    EncoderFeed feed(*enc, connection);
    CaptureTiming timing;
    timing.interval = std::chrono::nanoseconds(kSoftwareFrameIntervalNs);
    return run_capture_loop(**capture, CaptureSize{width, height}, timing, feed);
}

}  // namespace tarnvex
