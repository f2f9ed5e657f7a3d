#include "common/json_strict.h"
#include "host/src/encoder_probe.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "host/src/native/video_service.h"
#include "platform/env.h"
#include "platform/process.h"

namespace tarnvex {

namespace {

// The probe bounds itself (three paths, each at most 20 frames with a 1.25 s stall limit); this
// only keeps a probe that hangs anyway from blocking its caller for ever.
constexpr auto kProbeLimit = std::chrono::minutes(5);
bool regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

// The program rule of the video service's FFmpeg command: TARNVEX_FFMPEG when set, else FFmpeg
// beside the running executable; either way an absolute path to an existing file. (The command
// itself also checks the encoder family and the option, which do not matter here.)
bool ffmpeg_available() {
    std::string program;
    if (auto configured = get_env("TARNVEX_FFMPEG"))
        program = *configured;
    else if (auto beside = sibling_program("ffmpeg"))
        program = *beside;
    return !program.empty() && is_absolute_path(program) && regular_file(program);
}

std::optional<std::string> run_probe_child() {
    auto o = worker_command();
    if (!o) return std::nullopt;
    o->args = {"--probe"};
    auto r = run_captured(*o, {}, kProbeLimit);  // standard error is collected and dropped
    if (!r) return std::nullopt;
    return std::move(r->out);
}

}  // namespace

std::string encoder_text(std::optional<std::string_view> probe_output, bool ffmpeg) {
    std::vector<std::string_view> labels;
    if (probe_output && json::valid_utf8(*probe_output)) {
        std::string_view rest = *probe_output;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            if (auto colon = line.find(':'); colon != std::string_view::npos) labels.push_back(line.substr(0, colon));
        }
    }
    if (!labels.empty()) {
        std::string text = "Auto: ";
        for (auto label : labels) {
            text += label;
            text += "  /  ";
        }
        return text + "Bundled OpenH264 CPU";
    }
    return ffmpeg ? "Bundled OpenH264 CPU. Optional FFmpeg detected."
                  : "Bundled H.264 CPU. No Media Foundation encoder detected.";
}

std::string probe_encoders() {
    auto output = run_probe_child();
    return encoder_text(output, ffmpeg_available());
}

}  // namespace tarnvex
