// tarnvex-host doctor: a quick self-test of the video path for a console. It proves that the
// bundled OpenH264 encoder makes a key frame, then prints the encoder text of the probe. The
// findings are in the two lines it prints, never in the exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/thread_channel.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::chrono::milliseconds kDoctorProbeLimit{5000};
inline constexpr std::uint32_t kDoctorPictureWidth = 160;
inline constexpr std::uint32_t kDoctorPictureHeight = 96;

// B,G,R,A, every byte 80: an even mid-dark grey.
std::vector<std::uint8_t> doctor_test_picture();
// A start code 00 00 00 01 followed by an IDR slice header and at least one more byte.
bool has_idr_slice(std::span<const std::uint8_t> bytes);
// Encodes the test picture once in memory; "no H.264 keyframe" when no IDR slice came out.
Status doctor_test_encode();

// Runs the probe and sends its text; a receiver that has gone is ignored.
void doctor_probe_thread(Sender<std::string> results, std::function<std::string()> probe);

using DoctorPrinter = std::function<void(std::string_view)>;
// Prints the test-encode line, then the probe's text or "Video check timed out." when it gives
// none within `probe_limit`. A probe still running is left to finish on its own.
Status run_doctor(std::chrono::milliseconds probe_limit = kDoctorProbeLimit, std::function<std::string()> probe = {},
                  DoctorPrinter print = {});

}  // namespace tarnvex
