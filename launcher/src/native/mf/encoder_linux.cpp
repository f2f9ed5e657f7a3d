// Linux stand-in of the Media Foundation encoders: libx264 and libx265 through libavcodec. The
// software profile names itself "CPU" as on Windows; the hardware profiles take the first
// libavcodec encoder of their codec that opens, under its own libavcodec name.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <vector>

#include "launcher/src/native/mf/encoder.h"

namespace tarnvex {

struct MfEncoder::State {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool planar_chroma = false;  // the codec takes I420, so NV12's chroma is split on the way in
    std::uint64_t frame_index = 0;

    ~State() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

MfEncoder::MfEncoder(std::string name, bool hevc, std::unique_ptr<State> state)
    : name_(std::move(name)), hevc_(hevc), state_(std::move(state)) {}
MfEncoder::MfEncoder(MfEncoder&&) noexcept = default;
MfEncoder& MfEncoder::operator=(MfEncoder&&) noexcept = default;
MfEncoder::~MfEncoder() = default;

namespace {

Error av_failure(int code, std::string_view what) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return with_context(make_error(text), std::string(what));
}

bool supports(const AVCodec* codec, AVPixelFormat format) {
    if (!codec->pix_fmts) return false;
    for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == format) return true;
    return false;
}

// Opens one libavcodec encoder with the profile's rate, bit rate and codec profile, tuned for
// one access unit out per frame in (the low-latency mode of the Windows encoders).
Result<std::unique_ptr<MfEncoder::State>> configure_codec(const AVCodec* codec, const EncoderProfile& profile,
                                                          std::uint32_t width, std::uint32_t height) {
    auto state = std::make_unique<MfEncoder::State>();
    state->context = avcodec_alloc_context3(codec);
    state->frame = av_frame_alloc();
    state->packet = av_packet_alloc();
    if (!state->context || !state->frame || !state->packet) return fail("out of memory");

    AVCodecContext* c = state->context;
    AVPixelFormat format = AV_PIX_FMT_NV12;
    if (!supports(codec, AV_PIX_FMT_NV12)) {
        if (!supports(codec, AV_PIX_FMT_YUV420P)) return fail("encoder takes neither NV12 nor I420");
        format = AV_PIX_FMT_YUV420P;
        state->planar_chroma = true;
    }
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->pix_fmt = format;
    c->time_base = AVRational{1, static_cast<int>(profile.frames_per_second)};
    c->framerate = AVRational{static_cast<int>(profile.frames_per_second), 1};
    c->bit_rate = profile.bit_rate;
    c->sample_aspect_ratio = AVRational{1, 1};
    c->field_order = AV_FIELD_PROGRESSIVE;

    AVDictionary* options = nullptr;
    // The fastest x264 preset that keeps CABAC, so the stream is Main like the Windows encoders'.
    av_dict_set(&options, "preset", profile.hevc ? "ultrafast" : "superfast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", "main", 0);
    if (profile.hevc) av_dict_set(&options, "x265-params", "log-level=none", 0);
    int rc = avcodec_open2(c, codec, &options);
    av_dict_free(&options);
    if (rc < 0) return fail(av_failure(rc, "cannot open the encoder"));

    state->frame->format = format;
    state->frame->width = c->width;
    state->frame->height = c->height;
    rc = av_frame_get_buffer(state->frame, 0);
    if (rc < 0) return fail(av_failure(rc, "cannot allocate a frame"));
    return state;
}

// The libavcodec encoders that stand in for the hardware encoders of a codec, in order.
std::vector<const char*> hardware_candidates(bool hevc) {
    if (hevc) return {"libx265"};
    return {"libx264"};
}

Status send_and_collect(MfEncoder::State& s, AVFrame* frame, bool hevc, UnitSink& sink) {
    int rc = avcodec_send_frame(s.context, frame);
    if (rc < 0) return fail(av_failure(rc, "cannot feed the encoder"));
    for (;;) {
        rc = avcodec_receive_packet(s.context, s.packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return fail(av_failure(rc, "cannot take the encoder's output"));
        auto unit = std::as_bytes(std::span(s.packet->data, static_cast<std::size_t>(s.packet->size)));
        Status put = deliver_access_unit(unit, hevc, sink);
        av_packet_unref(s.packet);
        if (!put) return put;
    }
}

}  // namespace

Status MfEncoder::encode_frame(std::span<const std::byte> frame, UnitSink& sink) {
    State& s = *state_;
    AVFrame* f = s.frame;
    const std::size_t w = static_cast<std::size_t>(f->width), h = static_cast<std::size_t>(f->height);
    if (frame.size() != w * h + w * h / 2) return fail(condition_failed("frame size matches", frame.size(), w * h * 3 / 2));
    int rc = av_frame_make_writable(f);
    if (rc < 0) return fail(av_failure(rc, "cannot reuse the frame"));
    const auto* src = reinterpret_cast<const std::uint8_t*>(frame.data());
    for (std::size_t y = 0; y < h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], src + y * w, w);
    const std::uint8_t* chroma = src + w * h;
    if (!s.planar_chroma) {
        for (std::size_t y = 0; y < h / 2; ++y) std::memcpy(f->data[1] + y * f->linesize[1], chroma + y * w, w);
    } else {
        for (std::size_t y = 0; y < h / 2; ++y) {
            const std::uint8_t* row = chroma + y * w;
            std::uint8_t* u = f->data[1] + y * f->linesize[1];
            std::uint8_t* v = f->data[2] + y * f->linesize[2];
            for (std::size_t x = 0; x < w / 2; ++x) {
                u[x] = row[2 * x];
                v[x] = row[2 * x + 1];
            }
        }
    }
    f->pts = static_cast<std::int64_t>(s.frame_index++);
    return send_and_collect(s, f, hevc_, sink);
}

Status mf_start() {
    // Library messages would reach the worker's standard error, which stays silent.
    av_log_set_level(AV_LOG_QUIET);
    return {};
}

void mf_stop() {}

Result<MfEncoder> open_encoder(std::string_view profile_name, std::uint32_t width, std::uint32_t height) {
    auto profile = find_encoder_profile(profile_name);
    if (!profile) return fail("Unknown profile");
    if (profile->software) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return fail("no software H.264 encoder");
        auto state = TX_TRY(configure_codec(codec, *profile, width, height));
        return MfEncoder("CPU", false, std::move(state));
    }
    for (const char* name : hardware_candidates(profile->hevc)) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec) continue;
        auto state = configure_codec(codec, *profile, width, height);
        if (!state) continue;  // a candidate that refuses fails quietly; the next one is tried
        return MfEncoder(name, profile->hevc, std::move(*state));
    }
    return fail("No hardware transform");
}

}  // namespace tarnvex
