/*
 * Starts a helper program with piped input and output and blocks until its first line has arrived.
 * Closing the input pipe asks the program to finish. Both ways of ending it set released_, so the
 * destructor acts only when neither was used.
 */
#include "tests/support/held_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/test_support.h"

namespace tarnvex::test {

HeldProcess::HeldProcess(std::string_view program, const std::string& home, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = test_program_path(program);
    o.args = std::move(args);
    o.env = profile_env(home);
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    auto p = spawn_process(o);
    if (!p) {
        ADD_FAILURE() << "cannot start " << program << ": " << flatten(p.error());
        return;
    }
    process_ = std::move(*p);
    std::string said;
    std::byte buf[128];
    // A read may deliver only part of a line, so pieces are joined until a newline shows up. End
    // of output or a read error ends the loop and leaves first_line_ empty.
    while (said.find('\n') == std::string::npos) {
        auto n = process_.stdout_pipe.read(buf);
        if (!n || *n == 0) break;
        said.append(reinterpret_cast<const char*>(buf), *n);
    }
    said = strip_cr(said);
    auto end = said.find('\n');
    if (end != std::string::npos) first_line_ = said.substr(0, end);
}

HeldProcess::~HeldProcess() {
    if (process_.valid() && !released_) (void)release();
}

int HeldProcess::release() {
    released_ = true;
    process_.stdin_pipe.close();
    auto code = process_.wait_for(std::chrono::seconds(30));
    // Either the wait itself failed or no exit code came within 30 seconds; both give -1.
    if (!code || !*code) {
        (void)process_.kill();
        (void)process_.wait();
        return -1;
    }
    return **code;
}

int HeldProcess::kill() {
    released_ = true;
    (void)process_.kill();
    auto code = process_.wait();
    return code ? *code : -1;
}

}  // namespace tarnvex::test
