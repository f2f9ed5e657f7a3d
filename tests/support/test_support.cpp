/*
 * Gives tests their surroundings: throwaway folders, paths to the built programs, captured runs
 * against a private profile, and small file helpers. A typical test makes a temporary folder,
 * passes its path to run_host() and examines the captured text, from which carriage returns have
 * been removed so that the same comparisons work on each platform. Helpers report their own
 * trouble as test failures, and those that return a value then give back an empty one.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/random.h"

namespace tarnvex::test {

namespace fs = std::filesystem;

#ifndef _WIN32
namespace {
// Test programs, like the programs under test, take a write to a closed pipe as an error: a child
// that ends without reading its input must not end the test with SIGPIPE.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value matters little; initializing this variable is what installs the setting, before
    // main() starts.
    return true;
}();
}  // namespace
#endif

TempDir::TempDir() {
    fs::path base = fs::temp_directory_path();
#ifndef _WIN32
    // The standard lookup follows variables such as TMPDIR, which may name a long path; /tmp keeps
    // the result short.
    base = "/tmp";
#endif
    for (int i = 0; i < 100; ++i) {
        auto suffix = random_hex(4);
        fs::path p = base / ("tx" + suffix.value());
        std::error_code ec;
        // Returns false when the folder already exists, so a name clash leads to another try and a
        // folder made by someone else is never adopted.
        if (fs::create_directory(p, ec)) {
            path_ = p.string();
            return;
        }
    }
    ADD_FAILURE() << "cannot create a temporary folder";
}

TempDir::~TempDir() {
    // The path is empty when the constructor found no free name, and then there is nothing to
    // remove.
    if (path_.empty()) return;
    std::error_code ec;
    // Links inside are removed, never followed.
    fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return join_path(path_, name); }

std::string program_path(std::string_view name) {
    auto self = own_executable_path().value();
    // Goes up from the running test's own folder to its sibling bin: /b/tests/t leads to /b/bin.
    std::string bin = join_path(parent_path(parent_path(self)), "bin");
    std::string file(name);
#ifdef _WIN32
    file += ".exe";
#endif
    return join_path(bin, file);
}

std::string test_program_path(std::string_view name) {
    std::string file(name);
#ifdef _WIN32
    file += ".exe";
#endif
    return join_path(parent_path(own_executable_path().value()), file);
}

std::vector<std::pair<std::string, std::optional<std::string>>> profile_env(const std::string& dir) {
#ifdef _WIN32
    // Windows always has APPDATA; under Wine the prefix's own value is removed, so give one here.
    return {{"LOCALAPPDATA", dir}, {"USERPROFILE", dir}, {"APPDATA", join_path(dir, "AppData")}};
#else
    return {{"LOCALAPPDATA", dir}, {"USERPROFILE", dir}};
#endif
}

Captured run_host(const std::string& dir, std::vector<std::string> args, std::string_view input,
                  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env) {
    return run_program(program_path("tarnvex-host"), dir, std::move(args), input, std::move(extra_env));
}

// Allows the program 60 seconds. A failure to run it fails the test and returns an empty result,
// while a nonzero exit code is left for the caller to judge.
Captured run_program(const std::string& program, const std::string& dir, std::vector<std::string> args,
                     std::string_view input,
                     std::vector<std::pair<std::string, std::optional<std::string>>> extra_env) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = profile_env(dir);
    for (auto& e : extra_env) o.env.push_back(std::move(e));
    auto r = run_captured(o, input, std::chrono::seconds(60));
    if (!r) {
        ADD_FAILURE() << "running " << program << " failed: " << flatten(r.error());
        return {};
    }
    r->out = strip_cr(std::move(r->out));
    r->err = strip_cr(std::move(r->err));
    return *r;
}

std::string status_value(const std::string& out, const std::string& label) {
    // Labels fill a column of 17 characters, so a label of 5 gets 12 spaces. A longer label must
    // not be passed, since the unsigned subtraction would wrap around.
    std::string padded = label + std::string(17 - label.size(), ' ');
    // The leading newline ties the match to the start of a line, which also means that the first
    // line of the output is not searched.
    auto pos = out.find("\n" + padded);
    if (pos == std::string::npos) return "<missing>";
    pos += 1 + padded.size();
    // On a last line without a newline, find() gives npos and substr() stops at the end of the
    // text.
    return out.substr(pos, out.find('\n', pos) - pos);
}

std::string strip_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

// Binary mode keeps line ends as given. A failed ASSERT leaves only this helper, so the calling
// test carries on.
void write_text_file(const std::string& path, std::string_view content) {
    std::ofstream f(fs::u8path(path), std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

std::optional<std::string> read_text_file(const std::string& path) {
    std::ifstream f(fs::u8path(path), std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool path_exists(const std::string& path) { return examine_no_follow(path).has_value(); }

void make_dir(const std::string& path) {
    std::error_code ec;
    fs::create_directory(fs::u8path(path), ec);
    ASSERT_FALSE(ec) << "cannot create " << path << ": " << ec.message();
}

ClipboardTestLock::ClipboardTestLock() {
    std::string display = get_env("DISPLAY").value_or("none");
    // Drops characters that do not belong in a file name: ":0.0" becomes "00".
    std::erase_if(display, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    std::string path = (fs::temp_directory_path() / ("tarnvex-clipboard-test-" + display + ".lock")).string();
    auto f = open_lock_file(path, true);
    if (!f || !lock_file(*f, LockMode::Exclusive, true)) {
        ADD_FAILURE() << "cannot take " << path;
        return;
    }
    // Stored only once the lock is held, so the destructor unlocks nothing after a failure.
    file_ = std::move(*f);
}

ClipboardTestLock::~ClipboardTestLock() {
    if (file_.valid()) (void)unlock_file(file_);
}

int count_temporary_files(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    // A folder that cannot be opened gives an end iterator here, so the count is 0, as for an
    // empty one.
    for (auto& e : fs::directory_iterator(fs::u8path(dir), ec))
        if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
}

}  // namespace tarnvex::test
