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

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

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
    if (probe_output && valid_utf8(*probe_output)) {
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
