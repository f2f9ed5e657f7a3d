// Quenmark's message box when the host beside it is missing, found and answered as a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/wide.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

struct Search {
    DWORD pid;
    HWND found;
};

// A dialog-class window of the given process.
HWND dialog_of(DWORD pid) {
    Search s{pid, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t cls[16] = {};
            GetClassNameW(w, cls, 16);
            if (owner == s->pid && std::wstring_view(cls) == L"#32770" && IsWindowVisible(w)) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

std::string text_of(HWND w) {
    wchar_t buf[512] = {};
    GetWindowTextW(w, buf, 512);
    return narrow(buf);
}

TEST(LauncherWindows, MissingHostShowsTheRepairMessageAndExitsWithZero) {
    test::TempDir dir;
    std::string launcher = dir.file("Quenmark.exe");
    fs::copy_file(fs::u8path(test::program_path("Quenmark")), fs::u8path(launcher));
    SpawnOptions o;
    o.program = launcher;
    o.env = test::profile_env(dir.path());
    o.in = o.out = o.err = Stdio::Null;
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << flatten(child.error());
    struct Stop {
        Process& p;
        ~Stop() {
            if (!p.try_wait().value_or(std::nullopt)) {
                (void)p.kill();
                (void)p.wait();
            }
        }
    } stop{*child};

    HWND box = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!box && std::chrono::steady_clock::now() < deadline) {
        box = dialog_of(static_cast<DWORD>(child->pid()));
        if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(box) << "no message box appeared";
    EXPECT_EQ(text_of(box), "Quenmark Helper");
    // The message box's text is its static control 0xFFFF.
    HWND label = GetDlgItem(box, 0xFFFF);
    ASSERT_TRUE(label);
    EXPECT_EQ(text_of(label), "Cannot start Quenmark Helper. Repair the installation from the disc.");
    // An OK button, no yes-or-no question.
    EXPECT_TRUE(GetDlgItem(box, IDOK));
    EXPECT_FALSE(GetDlgItem(box, IDNO));
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    auto code = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(code && *code) << "Quenmark did not end after OK";
    EXPECT_EQ(**code, 0);
}

}  // namespace
}  // namespace tarnvex
