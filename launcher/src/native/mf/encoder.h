// The encoder of one video stream: the profile table, the open encoder and the framing of its
// access units. Windows opens a Media Foundation transform; Linux stands in with libavcodec
// (libx264, libx265) behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

struct EncoderProfile {
    std::string_view name;          // the option text, "--video" ...
    bool hevc = false;              // HEVC, else H.264
    std::uint32_t frames_per_second = 0;
    std::uint32_t bit_rate = 0;     // average, bit/s
    std::uint32_t codec_profile = 0;  // 77 H.264 Main, 1 HEVC Main
    bool software = false;          // the system's software H.264 encoder, else hardware
};

// The profile of an option text, compared exactly; none for any other text.
std::optional<EncoderProfile> find_encoder_profile(std::string_view name);

// 10,000,000 / frames per second, in 100-ns units.
std::uint64_t frame_duration_for(std::uint32_t frames_per_second);

// Where access units go: the worker's standard output, or the probe's buffer.
class UnitSink {
public:
    virtual ~UnitSink() = default;
    // One access unit, led by the delimiter (empty when the unit brings its own).
    virtual Status put(std::span<const std::byte> delimiter, std::span<const std::byte> unit) = 0;
};

// Checks that one access unit from the encoder is Annex B and hands it to the sink, with an
// access unit delimiter in front unless the encoder already wrote one.
Status deliver_access_unit(std::span<const std::byte> unit, bool hevc, UnitSink& sink);

// An open encoder in streaming state; released when dropped.
class MfEncoder {
public:
    struct State;  // the platform's transform or codec context
    MfEncoder(std::string name, bool hevc, std::unique_ptr<State> state);
    MfEncoder(MfEncoder&&) noexcept;
    MfEncoder& operator=(MfEncoder&&) noexcept;
    ~MfEncoder();

    // The hardware encoder's own name, or "CPU" for the software H.264 encoder.
    const std::string& encoder_name() const { return name_; }
    bool hevc() const { return hevc_; }

    // Feeds one NV12 frame of the encoder's size and hands every access unit the encoder
    // releases meanwhile to the sink. Frames still inside the encoder stay there.
    Status encode_frame(std::span<const std::byte> frame, UnitSink& sink);

private:
    std::string name_;
    bool hevc_ = false;
    std::unique_ptr<State> state_;
};

// Brackets all encoder use of a process: once before the first encoder, once after the last.
Status mf_start();
void mf_stop();

// Opens the encoder of a profile for NV12 frames of the given size (even, 2..8192).
Result<MfEncoder> open_encoder(std::string_view profile, std::uint32_t width, std::uint32_t height);

}  // namespace tarnvex
