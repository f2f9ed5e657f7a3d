/*
 * Wraps the platform's clipboard calls in checks built on its sequence number. A read takes the
 * number before and after the text and gives the text out only when both agree and the content is
 * not concealed. The waiting helper polls the same number and goes through that read once it
 * moves, and the variants with a limit run these operations through answer_within.
 */
#include "host/src/native/clipboard.h"

#include <thread>

#include "common/helpers.h"
#include "host/src/state_dir.h"

namespace tarnvex {

Result<std::uint32_t> clipboard_sequence() {
    std::uint32_t seq = platform_clipboard_sequence();
    auto excluded = exclusion_format_present();
    // An exclusion state that cannot be told is treated like a concealed clipboard.
    if (seq != 0 && excluded && !*excluded) return seq;
    return fail("concealed or unavailable");
}

Result<std::string> read_clipboard_text() {
    auto first = TX_TRY(clipboard_sequence());
    auto text = TX_TRY(platform_read_clipboard_text());
    auto second = TX_TRY(clipboard_sequence());
    if (first != second) return fail("clipboard changed during read");
    return text;
}

Status write_clipboard_text(std::string_view text) { return platform_write_clipboard_text(text); }

bool write_clipboard_thread(const std::string& text) { return write_clipboard_text(text).has_value(); }

bool set_clipboard_on_thread(std::string text, std::chrono::milliseconds limit) {
    return answer_within<bool>(limit, [text = std::move(text)] { return write_clipboard_thread(text); });
}

std::optional<std::string> wait_copied_text(std::uint32_t before) {
    bool changed = false;
    // The rounds stop after about half a second even when the checks themselves are slow.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    for (int round = 0; round < 25 && !changed && std::chrono::steady_clock::now() < deadline; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Asked again in each round, so withdrawing either permission ends the wait.
        if (!input_allowed() || !sharing_flags().copy) return std::nullopt;
        changed = platform_clipboard_sequence() != before;
    }
    if (!changed) return std::nullopt;
    auto text = read_clipboard_text();
    if (!text || !valid_text_payload(*text) || platform_clipboard_sequence() == before) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> await_copied_text(std::uint32_t before, std::chrono::milliseconds limit) {
    using Answer = std::optional<std::string>;
    return answer_within<Answer>(limit, [before] { return wait_copied_text(before); });
}

}  // namespace tarnvex
