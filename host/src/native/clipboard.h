// Clipboard text of the desktop: the platform's primitives, the guarded read that never reads a
// clipboard concealed by its owner or changed mid-read, and the thread-backed helpers of the
// input service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/src/native/worker.h"
#include "platform/error.h"

namespace tarnvex {

// Platform primitives (clipboard_win.cpp; clipboard_x11.cpp on Linux, where the X CLIPBOARD
// selection stands in and an owner offering the target below counts as concealed).
inline constexpr std::string_view kExclusionFormat = "ExcludeClipboardContentFromMonitorProcessing";
// The clipboard's change counter; 0 when it cannot be read.
std::uint32_t platform_clipboard_sequence();
// Whether the clipboard's owner marked its content with the exclusion format; none when that
// cannot be told (the format cannot be registered, no owner answer).
std::optional<bool> exclusion_format_present();
// The clipboard's Unicode text as UTF-8.
Result<std::string> platform_read_clipboard_text();
// Replaces the clipboard's content with the text and nothing else.
Status platform_write_clipboard_text(std::string_view text);

// The sequence number, or "concealed or unavailable".
Result<std::uint32_t> clipboard_sequence();
// The text, refused when concealed or when the clipboard changed during the read.
Result<std::string> read_clipboard_text();
Status write_clipboard_text(std::string_view text);

// Writes on a worker thread; whether it was written. No answer within the limit ends the process.
bool set_clipboard_on_thread(std::string text, std::chrono::milliseconds limit = kWorkerAnswerLimit);
// After a copy chord: the new clipboard text, when it changed from `before` within about half a
// second and copying is allowed. No answer within the limit ends the process.
std::optional<std::string> await_copied_text(std::uint32_t before,
                                             std::chrono::milliseconds limit = kWorkerAnswerLimit);

// Thread bodies of the two helpers.
bool write_clipboard_thread(const std::string& text);
std::optional<std::string> wait_copied_text(std::uint32_t before);

}  // namespace tarnvex
