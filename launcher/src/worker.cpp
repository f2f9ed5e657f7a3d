/*
 * Feeds raw frames from standard input to an encoder and writes the units it yields to standard
 * output; a second entry tries a list of encoder paths and names those that give output. Both open
 * their encoders between mf_start and mf_stop and hand them a UnitSink. The worker's sink writes
 * straight out, while the probe's sink gathers bytes in memory, since the probe only needs to know
 * whether anything came.
 */
#include "launcher/src/worker.h"

#include <string>
#include <vector>

#include "launcher/src/native/mf/encoder.h"
#include "platform/stdio.h"

namespace tarnvex {

namespace {

constexpr std::uint32_t kMaxDimension = 8192;
constexpr std::uint32_t kProbeWidth = 640;
constexpr std::uint32_t kProbeHeight = 480;
constexpr int kProbeAttempts = 20;

struct ProbePath {
    std::string_view profile;
    std::string_view label;
};
constexpr ProbePath kProbePaths[] = {
    {"--video-hevc-high", "H.265 GPU"},
    {"--video-h264-eco", "H.264 GPU"},
    {"--video", "H.264 CPU"},
};

// Each unit goes out at once; the standard output has no buffer of ours to flush.
class StdoutSink final : public UnitSink {
public:
    Status put(std::span<const std::byte> delimiter, std::span<const std::byte> unit) override {
        if (!delimiter.empty()) TX_TRY(write_stdout(delimiter));
        return write_stdout(unit);
    }
};

class BufferSink final : public UnitSink {
public:
    Status put(std::span<const std::byte> delimiter, std::span<const std::byte> unit) override {
        bytes.insert(bytes.end(), delimiter.begin(), delimiter.end());
        bytes.insert(bytes.end(), unit.begin(), unit.end());
        return {};
    }
    std::vector<std::byte> bytes;
};

// Fills the whole buffer; false at the end of input (also inside a frame) or on a read error.
bool read_frame(std::span<std::byte> frame) {
    std::size_t have = 0;
    while (have < frame.size()) {
        // A read may bring fewer bytes than asked for, as pipes often do, so the loop goes on
        // behind the part already filled.
        auto n = read_stdin(frame.subspan(have));
        if (!n || *n == 0) return false;
        have += *n;
    }
    return true;
}

Status encode_stdin(MfEncoder& encoder, std::uint32_t frame_size) {
    std::vector<std::byte> frame(frame_size);
    StdoutSink out;
    while (read_frame(frame)) TX_TRY(encoder.encode_frame(frame, out));
    return {};
}

}  // namespace

Result<std::uint32_t> parse_dimension(std::string_view text) {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty()) return fail("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so the 64-bit value cannot wrap: from at most 4294967295, one
        // more digit gives at most 42949672959.
        if (value > 0xFFFFFFFFu) return fail("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

Status run_encode_worker(std::string_view profile, std::string_view width_text, std::string_view height_text) {
    std::uint32_t width = TX_TRY(parse_dimension(width_text));
    std::uint32_t height = TX_TRY(parse_dimension(height_text));
    // NV12 halves the chroma in both directions, hence even sizes. The upper bound also keeps the
    // frame size below within 32 bits: 8192 x 8192 gives 67108864 + 33554432 = 100663296 bytes.
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension || width % 2 != 0 ||
        height % 2 != 0)
        return fail(condition_failed("width and height are both even and between 1 and 8192"));

    TX_TRY(mf_start());
    Status result;
    {
        auto encoder = open_encoder(profile, width, height);
        // The error is stored instead of returned here, so that mf_stop below still runs.
        if (!encoder)
            result = fail(std::move(encoder.error()));
        else
            result = encode_stdin(*encoder, width * height + width * height / 2);
    }  // the encoder goes before the encoder system stops
    mf_stop();
    return result;
}

void run_probe() {
    if (!mf_start()) return;
    // 640 x 480 x 3 / 2 = 460800 bytes, all 128: a plain mid-grey NV12 picture.
    std::vector<std::byte> frame(kProbeWidth * kProbeHeight * 3 / 2, std::byte{128});
    for (const ProbePath& path : kProbePaths) {
        auto encoder = open_encoder(path.profile, kProbeWidth, kProbeHeight);
        if (!encoder) continue;
        BufferSink collected;
        // An encoder may take in several frames before it gives its first output, so the same
        // picture is sent up to 20 times.
        for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
            if (!encoder->encode_frame(frame, collected)) break;
            if (!collected.bytes.empty()) {
                (void)write_stdout(std::string(path.label) + ": " + encoder->encoder_name() + "\n");
                break;
            }
        }
    }
    mf_stop();
}

}  // namespace tarnvex
