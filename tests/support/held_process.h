// A helper test program (tx-lock-holder, tx-session-holder) that holds something until its
// standard input closes: started with a private profile, ready once it has said its first line.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace tarnvex::test {

class HeldProcess {
public:
    // Starts the program of the test folder with profile_env(home) and reads its first line.
    HeldProcess(std::string_view program, const std::string& home, std::vector<std::string> args);
    ~HeldProcess();
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    // The first line without its line end; empty when the program said nothing.
    const std::string& first_line() const { return first_line_; }
    // Closes its standard input and waits for its exit code (-1 when it had to be killed).
    int release();
    // Ends it at once and returns its exit code (-1 when that cannot be read).
    int kill();

private:
    Process process_;
    std::string first_line_;
    bool released_ = false;
};

}  // namespace tarnvex::test
