// The one-line encoder text: what the encoder probe of Quenmark found, or which fallback
// encoders exist when it found nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnvex {

// The text for the probe's standard output (none when the probe could not be run) and whether
// FFmpeg is available.
std::string encoder_text(std::optional<std::string_view> probe_output, bool ffmpeg_available);

// Runs "Quenmark --probe" to its end and condenses its lines. Never fails.
std::string probe_encoders();

}  // namespace tarnvex
