// Helpers for tests: private temporary folders, the programs under test, and running them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tarnvex::test {

// A fresh folder with a short path (the socket path must stay under 108 bytes), removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// A program of the build ("tarnvex-host"; ".exe" is added on Windows).
std::string program_path(std::string_view name);

// A helper program built beside the test programs (".exe" is added on Windows).
std::string test_program_path(std::string_view name);

// The environment that points a program at a private profile folder.
std::vector<std::pair<std::string, std::optional<std::string>>> profile_env(const std::string& dir);

// Runs tarnvex-host with LOCALAPPDATA and USERPROFILE set to dir.
Captured run_host(const std::string& dir, std::vector<std::string> args, std::string_view input = {},
                  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {});

// Runs any program the same way.
Captured run_program(const std::string& program, const std::string& dir, std::vector<std::string> args,
                     std::string_view input = {},
                     std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {});

// Output with "\r" removed (Wine's console adds them).
std::string strip_cr(std::string text);

// The value of a status-block line, found by its padded label ("<missing>" when absent).
std::string status_value(const std::string& out, const std::string& label);

bool running_under_wine();

// Tests that use the clipboard take turns through this lock, which spans all test processes on
// the same display (there is one clipboard for the whole display).
class ClipboardTestLock {
public:
    ClipboardTestLock();
    ~ClipboardTestLock();
    ClipboardTestLock(const ClipboardTestLock&) = delete;
    ClipboardTestLock& operator=(const ClipboardTestLock&) = delete;

private:
    FileHandle file_;
};

void write_text_file(const std::string& path, std::string_view content);
std::optional<std::string> read_text_file(const std::string& path);
bool path_exists(const std::string& path);
void make_dir(const std::string& path);
// Entries of a folder whose names begin with ".tmp".
int count_temporary_files(const std::string& dir);

}  // namespace tarnvex::test

// Skips a test that needs what Wine lacks; the Linux run covers it.
#define TX_SKIP_UNDER_WINE(why)                                  \
    do {                                                         \
        if (::tarnvex::test::running_under_wine()) GTEST_SKIP() << (why); \
    } while (0)
