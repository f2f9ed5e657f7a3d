#include "common/json_strict.h"
#include "panel/src/host_runner.h"

#include <chrono>
#include <cstdint>

#include "platform/env.h"

namespace tarnvex::panel {

namespace {

// Waited host commands are not cut short: the host ends them itself.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

bool starts_detached(const std::string& first) {
    return first == "tray" || first == "--agent" || first == "--agent-video" || first == "--nearby-window";
}

// Decodes one scalar at text[i]; its length, or 0 when the bytes there are no valid sequence.
std::size_t decode_one(std::string_view t, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > t.size()) {
        // A truncated sequence: its valid prefix counts as one bad unit.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The length of the maximal prefix of a bad sequence at i that could start a valid one (at least
// one byte), so that one U+FFFD replaces it, as common decoders do.
std::size_t bad_length(std::string_view t, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t k = 1;
    while (k < len && i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80) {
        // Stop where the second byte already rules the sequence out.
        if (k == 1) {
            unsigned char d = static_cast<unsigned char>(t[i + 1]);
            if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                (c == 0xF4 && d > 0x8F) || c < 0xC2 || c > 0xF4)
                break;
        }
        ++k;
    }
    return k;
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

Result<std::string> host_beside_panel() { return sibling_program("tarnvex-host"); }

std::string io_error_text(const Error& e) { return flatten(e); }

Result<SpawnOptions> host_command(const HostLocator& host) {
    SpawnOptions o;
    o.program = TX_TRY(host());
    o.no_window = true;
    o.in = Stdio::Null;
    return o;
}

Result<Captured> run_host_captured(const HostLocator& host, std::vector<std::string> args) {
    SpawnOptions o = TX_TRY(host_command(host));
    o.args = std::move(args);
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    return run_captured(std::move(o), {}, std::chrono::duration_cast<std::chrono::milliseconds>(kNoLimit));
}

std::optional<std::string> start_host_detached(const HostLocator& host, std::vector<std::string> args) {
    auto command = host_command(host);
    if (!command) return io_error_text(command.error());
    command->args = std::move(args);
    // The handles are closed as the Process goes; the child keeps running.
    auto p = spawn_process(*command);
    if (!p) return io_error_text(p.error());
    return std::nullopt;
}

std::optional<json::Value> read_panel_state(const HostLocator& host) {
    auto r = run_host_captured(host, {"--panel-state"});
    if (!r || r->exit_code != 0) return std::nullopt;
    // The strict reader allows the same white space around the value: space, tab, CR, LF.
    auto v = json::parse(r->out, json::kMaxDepth);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::optional<std::string> run_host_words(const HostLocator& host, std::string_view action) {
    auto words = split_words(action);
    auto command = host_command(host);
    if (!command) return io_error_text(command.error());
    command->args = words;
    // Agents and windows outlive the panel.
    if (!words.empty() && starts_detached(words.front())) return start_host_detached(host, words);
    command->out = Stdio::Pipe;
    command->err = Stdio::Pipe;
    auto r = run_captured(std::move(*command), {}, std::chrono::duration_cast<std::chrono::milliseconds>(kNoLimit));
    if (!r) return io_error_text(r.error());
    if (r->exit_code == 0) return std::nullopt;
    return first_scalars(utf8_lossy(r->err), 180);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        std::size_t n = decode_one(bytes, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad_length(bytes, i);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string first_scalars(std::string_view utf8, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < utf8.size() && count < n; ++count) {
        char32_t cp;
        std::size_t len = decode_one(utf8, i, cp);
        i += len ? len : 1;
    }
    return std::string(utf8.substr(0, i));
}

std::string trim_unicode_space(std::string_view utf8) {
    std::size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < utf8.size()) {
        char32_t cp = 0;
        std::size_t len = decode_one(utf8, i, cp);
        bool space = len && unicode_space(cp);
        if (!len) len = 1;
        if (!space) {
            if (!seen) begin = i, seen = true;
            end = i + len;
        }
        i += len;
    }
    if (!seen) return {};
    return std::string(utf8.substr(begin, end - begin));
}

bool valid_utf8(std::string_view text) { return json::valid_utf8(text); }

}  // namespace tarnvex::panel
