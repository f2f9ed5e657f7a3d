// A copy of the panel beside the fake host (named tarnvex-host), in a private folder, started
// and stopped by the test.
#pragma once

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex::test {

inline const char* kExe =
#ifdef _WIN32
    ".exe";
#else
    "";
#endif

class RunningPanel {
public:
    // The answer files are written before the panel starts, since the fake host looks them up on
    // each run: panel-state.out answers --panel-state and encoders.out answers --encoders.
    explicit RunningPanel(std::string_view state) {
        namespace fs = std::filesystem;
        fs::copy_file(program_path("QuenmarkPanel"), dir.file(std::string("QuenmarkPanel") + kExe));
        fs::copy_file(test_program_path("tx-fake-panel-host"), dir.file(std::string("tarnvex-host") + kExe));
        write_text_file(dir.file("panel-state.out"), state);
        write_text_file(dir.file("encoders.out"), "H.264: test encoder\n");
        SpawnOptions o;
        o.program = dir.file(std::string("QuenmarkPanel") + kExe);
        // The fake host exits with code 90 when this variable is missing, so it has to reach the
        // host through the panel's environment.
        o.env = {{"TX_FAKE_PANEL_DIR", dir.path()}};
        o.in = Stdio::Null;
        auto p = spawn_process(o);
        EXPECT_TRUE(p.has_value()) << (p ? "" : flatten(p.error()));
        // A failed spawn only records a test failure; process then stays empty and the destructor
        // skips it.
        if (p) process = std::move(*p);
    }
    // Waiting after the kill ensures the panel has ended before dir, a member destroyed after this
    // body, goes away.
    ~RunningPanel() {
        if (process.valid()) {
            (void)process.kill();
            (void)process.wait();
        }
    }
    // True only when the status query succeeds and gives no exit result; a failed query counts as
    // not running.
    bool running() {
        auto r = process.try_wait();
        return r && !r->has_value();
    }
    std::string calls() const { return strip_cr(read_text_file(dir.file("calls.log")).value_or("")); }

    TempDir dir;
    Process process;
};

inline const char* kWindowState =
    R"({"agent":"Stopped","id":"","desktop":"Idle","files":false,"saved":null,"key_error":false,)"
    R"("standard":false,"permissions":[true,false,false,true,false,true],"session":null,"history":[]})";

}  // namespace tarnvex::test
