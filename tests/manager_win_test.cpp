// The manager window and the Nearby window's error box, driven from outside as the user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/wide.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// skip exists because the manager and the message boxes it opens have the same caption; without it
// a search for the box would find the manager again.
struct Search {
    DWORD pid;
    const wchar_t* caption;
    HWND skip;
    HWND found;
};

// Called by EnumWindows for one top-level window after another. FALSE ends the walk at the first
// match, TRUE goes on; when nothing matches, found keeps the null it was given.
BOOL CALLBACK match_dialog(HWND w, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64] = {}, caption[128] = {};
    GetClassNameW(w, cls, 64);
    GetWindowTextW(w, caption, 128);
    if (pid == s->pid && w != s->skip && wcscmp(cls, L"#32770") == 0 && wcscmp(caption, s->caption) == 0 &&
        IsWindowVisible(w)) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// A visible dialog or message box of the process with that caption (other than `skip`).
HWND wait_for_dialog(DWORD pid, const wchar_t* caption, std::chrono::milliseconds limit, HWND skip = nullptr) {
    // The search comes before the time check, so even a limit of 0 ms looks once. The test of the
    // refused warning uses that to show that no second dialog is open.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Search s{pid, caption, skip, nullptr};
        EnumWindows(match_dialog, reinterpret_cast<LPARAM>(&s));
        if (s.found || std::chrono::steady_clock::now() > end) return s.found;
        std::this_thread::sleep_for(20ms);
    }
}

std::string item_text(HWND dialog, int id) {
    wchar_t text[1024] = {};
    GetDlgItemTextW(dialog, id, text, 1024);
    return narrow(text);
}

// The text of a message box (its static control has id 0xFFFF).
std::string box_text(HWND box) { return item_text(box, 0xFFFF); }

// Waits until the control's text satisfies `ok`.
template <class Ok>
std::string wait_text(HWND dialog, int id, Ok ok, std::chrono::milliseconds limit) {
    // Gives back the last text read even when time ran out, so the caller checks it again and can
    // print what was there instead.
    auto end = std::chrono::steady_clock::now() + limit;
    std::string text = item_text(dialog, id);
    while (!ok(text) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        text = item_text(dialog, id);
    }
    return text;
}

// Runs the host in a private profile. home_ is declared before host_ and so outlives it, and
// TearDown ends the process before either is destroyed.
class HostWindow : public ::testing::Test {
protected:
    void start(std::vector<std::string> args) {
        test::make_dir(join_path(home_.path(), ".tarnvex"));
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = std::move(args);
        o.env = test::profile_env(home_.path());
        o.in = Stdio::Null;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto p = spawn_process(o);
        ASSERT_TRUE(p) << flatten(p.error());
        host_ = std::move(*p);
    }
    // Runs after a failed ASSERT as well, so an open window does not stay behind. A host that was
    // never started is skipped by valid(), one that has already exited by its exit code.
    void TearDown() override {
        if (host_.valid()) {
            auto r = host_.try_wait();
            if (r && !r->has_value()) {
                (void)host_.kill();
                (void)host_.wait();
            }
        }
    }
    DWORD pid() const { return static_cast<DWORD>(host_.pid()); }
    // -1 stands for a host still running at the limit as well as for a failed wait.
    int exit_code(std::chrono::milliseconds limit) {
        auto code = host_.wait_for(limit);
        return code && code->has_value() ? **code : -1;
    }

    test::TempDir home_;
    Process host_;
};

TEST_F(HostWindow, ManagerShowsTheStateAndFollowsAFlag) {
    start({"--manage"});
    HWND dialog = wait_for_dialog(pid(), L"Quenmark Helper", 30s);
    ASSERT_TRUE(dialog) << "no manager window";
    EXPECT_EQ(item_text(dialog, 200), "Quenmark Helper    v0.18.2");
    EXPECT_EQ(item_text(dialog, 201), "Desktop agent stopped");
    std::string permissions = item_text(dialog, 203);
    // Compares the first line only; without a newline, find gives npos and substr keeps the whole
    // text.
    EXPECT_EQ(permissions.substr(0, permissions.find('\n')), "Copy off     Paste off     Files off     Control off");
    // 2 is IDCANCEL, the id that is posted below to close the window.
    for (int id : {101, 102, 103, 104, 2}) EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, id))) << id;
    std::string encoders = item_text(dialog, 202);
    EXPECT_TRUE(encoders.ends_with("\nChoose a mode to start.")) << encoders;

    // A flag switched elsewhere shows within one refresh.
    test::write_text_file(join_path(join_path(home_.path(), ".tarnvex"), "allow-copy"), "");
    // The flag file is empty, so its existence alone must switch the text to "Copy on". The window
    // redraws in its own time, hence the polling.
    std::string after = wait_text(
        dialog, 203, [](const std::string& t) { return t.starts_with("Copy on"); }, 5s);
    EXPECT_TRUE(after.starts_with("Copy on     Paste off")) << after;

    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(exit_code(10s), 0);
}

TEST_F(HostWindow, ManagerVideoWarningAnsweredNoStartsNothing) {
    start({"--manage"});
    HWND dialog = wait_for_dialog(pid(), L"Quenmark Helper", 30s);
    ASSERT_TRUE(dialog) << "no manager window";
    // Must be posted: the click opens a modal box, and a sent message would not return until that
    // box is answered.
    PostMessageW(GetDlgItem(dialog, 102), BM_CLICK, 0, 0);
    HWND box = wait_for_dialog(pid(), L"Quenmark Helper", 10s, dialog);
    ASSERT_TRUE(box) << "no warning";
    EXPECT_TRUE(box_text(box).starts_with("Enable screen sharing? Anyone with SSH access")) << box_text(box);
    // No is the default button.
    EXPECT_EQ(GetWindowLongW(GetDlgItem(box, IDNO), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    PostMessageW(GetDlgItem(box, IDNO), BM_CLICK, 0, 0);
    // Gives the box up to 100 x 20 ms = 2 seconds to close.
    for (int i = 0; i < 100 && IsWindow(box); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(IsWindow(box));
    // Leaves time for an agent started by mistake to show up in the window before the state is
    // checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(item_text(dialog, 201), "Desktop agent stopped");
    EXPECT_FALSE(wait_for_dialog(pid(), L"Quenmark Helper", 0ms, dialog));
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(exit_code(10s), 0);
}

TEST_F(HostWindow, NearbyWindowWithTwoWordsShowsInvalidInvitation) {
    start({"--nearby-window", "a", "b"});
    HWND box = wait_for_dialog(pid(), L"Quenmark Helper", 30s);
    ASSERT_TRUE(box) << "no message box";
    EXPECT_EQ(box_text(box), "Invalid invitation");
    // Here -1 is the wanted answer: the host must still be running 300 ms later because its box
    // waits for OK.
    EXPECT_EQ(exit_code(300ms), -1);
    PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    EXPECT_EQ(exit_code(10s), 0);
}

}  // namespace
}  // namespace tarnvex
