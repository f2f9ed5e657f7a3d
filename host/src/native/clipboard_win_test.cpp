// Win32 clipboard content that its owner excludes from monitoring is never read.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/src/native/clipboard.h"
#include "platform/env.h"
#include "platform/wide.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

TEST(ClipboardWin, ExcludedContentIsConcealed) {
    if (!get_env("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::ClipboardTestLock turn;
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    std::wstring text = L"hidden";
    // The extra unit is the terminator that CF_UNICODETEXT requires: 7 units, 14 bytes.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(mem), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    SetClipboardData(CF_UNICODETEXT, mem);
    // The same name gives the same format number here as inside exclusion_format_present.
    UINT marker = RegisterClipboardFormatW(widen(kExclusionFormat).c_str());
    // Only the presence of the format is checked, so the content of this one byte does not matter.
    HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 1);
    SetClipboardData(marker, empty);
    // The clipboard has to be closed before the write below, which needs to open it for a
    // different window.
    CloseClipboard();
    EXPECT_EQ(exclusion_format_present(), true);
    auto read = read_clipboard_text();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "concealed or unavailable");
    // Our own write carries no marker.
    ASSERT_TRUE(write_clipboard_text("visible").has_value());
    EXPECT_EQ(read_clipboard_text().value_or("<error>"), "visible");
}

}  // namespace
}  // namespace tarnvex
