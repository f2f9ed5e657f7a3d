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

// Request and answer in one, since an EnumWindows callback gets a single LPARAM: the caller fills
// pid, and found stays null unless a window matches.
struct Search {
    DWORD pid;
    HWND found;
};

// A dialog-class window of the given process.
HWND dialog_of(DWORD pid) {
    Search s{pid, nullptr};
    // EnumWindows calls back on this thread before it returns, so the address of the local s stays
    // valid. The callback's FALSE stops the walk at the first match and also becomes EnumWindows'
    // own result, so the outcome is read from s.found.
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t cls[16] = {};
            GetClassNameW(w, cls, 16);
            // #32770 is the system's window class for dialogs and message boxes. The process check
            // keeps out other programs' dialogs, and the visibility check a box that is created
            // but not yet shown.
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
    // Declared after child, so it is destroyed first, while p still refers to a live object. It
    // covers the early returns of ASSERT_TRUE: a launcher still waiting in its box is ended before
    // TempDir removes the folder with its running program.
    struct Stop {
        Process& p;
        ~Stop() {
            // A failed try_wait is turned into "no exit code yet", so the process is killed in
            // that case too.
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
    // Posted, not sent, so the test does not wait for the box to handle it. This is the command a
    // click on OK gives the dialog.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    auto code = child->wait_for(std::chrono::seconds(30));
    // The outer value is missing when waiting failed, the inner one when 30 seconds passed without
    // an exit; **code may be read only when both are there.
    ASSERT_TRUE(code && *code) << "Quenmark did not end after OK";
    EXPECT_EQ(**code, 0);
}

// Started the way Explorer starts it, without a console of its own, the launcher must still
// keep the host's console window from appearing.
TEST(LauncherWindows, HostGetsNoConsoleWindow) {
    test::TempDir dir;
    std::string launcher = dir.file("Quenmark.exe");
    fs::copy_file(fs::u8path(test::program_path("Quenmark")), fs::u8path(launcher));
    fs::copy_file(fs::u8path(test::test_program_path("tx-recording-host")), fs::u8path(dir.file("tarnvex-host.exe")));
    std::string record = dir.file("started");
    // The null environment argument of CreateProcessW passes on this process's own variables, so
    // they are set here and removed right after the start, before an ASSERT can leave the test and
    // let them reach later ones.
    set_env("FAKE_HOST_RECORD", record);
    set_env("FAKE_HOST_CONSOLE", "1");
    std::wstring program = widen(launcher);
    // CreateProcessW may write into the command line, so it needs a buffer of its own, not a
    // literal.
    std::wstring line = L"Quenmark.exe tray";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                                  nullptr, &si, &pi);
    set_env("FAKE_HOST_RECORD", std::nullopt);
    set_env("FAKE_HOST_CONSOLE", std::nullopt);
    ASSERT_TRUE(started) << GetLastError();
    CloseHandle(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    // Stays 99 if the exit code cannot be read, so the check for 0 fails then as well.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);

    std::optional<std::string> text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The host may write its record after the launcher has ended, hence the polling.
    while (!(text = test::read_text_file(record)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(text) << "the host was not started";
    EXPECT_EQ(test::strip_cr(*text), "1\ntray\nno console window\n");
}

}  // namespace
}  // namespace tarnvex
