// The nearby console command on a terminal: a pseudo-terminal stands in for the user's console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/env.h"
#include "tests/support/netns.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Drives the host's nearby command through a real terminal and checks the exact text and exit code
// a user would get. run_on_terminal starts the program on a pseudo-terminal, types scripted
// answers as their prompts appear, and returns the collected output once the child has ended. The
// fixture gives each test its own home directory, so remembered viewers and audit files cannot
// leak between tests. The last test also puts the program inside a network namespace by passing a
// command prefix.
struct TerminalRun {
    std::string out;  // everything the terminal showed, answers echoed
    int exit_code = -1;
};

// Runs tarnvex-host on a new pseudo-terminal, typing each answer once the output so far ends with
// its prompt ("" types at once).
TerminalRun run_on_terminal(const std::string& home, std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> answers,
                            std::chrono::milliseconds limit = 20s, std::vector<std::string> prefix = {}) {
    // With a prefix, the first prefix word becomes the program. The two inserts at the front run
    // in reverse order, so the final order is the rest of the prefix, then the host program, then
    // its own arguments.
    std::string program = test::program_path("tarnvex-host");
    if (!prefix.empty()) {
        args.insert(args.begin(), program);
        args.insert(args.begin(), prefix.begin() + 1, prefix.end());
        program = prefix.front();
    }
    // The child inherits the environment except for the three variables that locate a profile.
    // These are dropped and set again, so the old values cannot point it at the real user's files.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("LOCALAPPDATA=") || v.starts_with("USERPROFILE=") || v.starts_with("HOME=")) continue;
        env_text.emplace_back(v);
    }
    env_text.push_back("LOCALAPPDATA=" + home);
    env_text.push_back("USERPROFILE=" + home);
    env_text.push_back("HOME=" + home);
    // argv and envp point into program, args and env_text, so none of those may change from here
    // on. Everything is built before the fork, which leaves the child only execve and _exit to
    // call.
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    TerminalRun run;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    std::size_t next = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The comparison sees the raw output, before strip_cr, so a prompt has to be text without
        // a line break. An empty prompt matches any output, and next makes sure that an answer is
        // typed only once.
        while (next < answers.size() && run.out.ends_with(answers[next].first)) {
            std::string line = answers[next].second + "\n";
            (void)!::write(master, line.data(), line.size());
            ++next;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "timed out; output so far:\n" << run.out;
            break;
        }
        pollfd p{master, POLLIN, 0};
        // Waits no longer than the time left. A timeout or an interrupted call goes back to the
        // top, where the deadline check decides whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child and its terminal are gone
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL gives 137. A
    // program that could not be started shows up as 127 from the child's _exit.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = test::strip_cr(run.out);
    return run;
}

class NearbyConsole : public ::testing::Test {
protected:
    test::TempDir home_;
};

TEST_F(NearbyConsole, RedirectedOutputIsRefusedBeforeTheWords) {
    // One valid and one unknown word give the same error, which shows that the terminal check
    // comes before the words are read.
    for (auto args : {std::vector<std::string>{"nearby"}, std::vector<std::string>{"nearby", "no-such-word"}}) {
        auto r = test::run_host(home_.path(), args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(test::strip_cr(r.err), "Error: Open Nearby in a terminal on the sharing computer.\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(NearbyConsole, UnknownWords) {
    // The capital letter matters: saved is a listed word, Saved is not.
    auto r = run_on_terminal(home_.path(), {"nearby", "Saved"}, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Error: Use tarnvex-host nearby [drosk PROFILE | viewer | saved | allow | forget]\n"),
              std::string::npos)
        << r.out;
}

TEST_F(NearbyConsole, ForgetNeedsTheExactWord) {
    const std::string prompt = "Type forget to remove the remembered viewer on this computer. ";
    // Forget differs from the word asked for only in case. The command then ends with exit code 0
    // and prints nothing after the echoed answer.
    auto r = run_on_terminal(home_.path(), {"nearby", "forget"}, {{prompt, "Forget"}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, prompt + "Forget\n");
}

TEST_F(NearbyConsole, AllowWithoutInputRefusesControl) {
    const std::string intro =
        "Allow ONE connection from your remembered viewer in the next hour without another prompt. It will see this "
        "entire screen. Clipboard and files stay off.\n";
    const std::string prompt = "Type view to enable. Enter cancels. ";
    // An answer other than view cancels, even one that asks for more than viewing.
    auto r = run_on_terminal(home_.path(), {"nearby", "allow"}, {{prompt, "control"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, intro + prompt + "control\nError: Cancelled\n");
}

TEST_F(NearbyConsole, ViewerAddressIsChecked) {
    const std::string first = "On the viewing Mac, choose Nearby > Wait for Helper. Enter its address and port. ";
    const std::string second = "Enter the eight-digit viewer code. ";
    auto r = run_on_terminal(home_.path(), {"nearby", "viewer"}, {{first, "8.8.8.8:51234"}, {second, "12345678"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, first + "8.8.8.8:51234\n" + second + "12345678\nError: Choose a private IPv4 address for the viewer.\n");
}

TEST_F(NearbyConsole, ConsoleClosedAtAPrompt) {
    const std::string prompt = "Type forget to remove the remembered viewer on this computer. ";
    // Ctrl+D at the start of a line is the end of input on a terminal.
    auto r = run_on_terminal(home_.path(), {"nearby", "forget"}, {{prompt, "\x04"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Error: Console closed\n"), std::string::npos) << r.out;
}

TEST_F(NearbyConsole, InvitationWithoutVideoEndsBeforeAnyListener) {
    if (auto why = test::NetNamespaces::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::NetNamespaces nets;
    std::string a = nets.add("conh");
    std::string b = nets.add("conv");
    nets.link(a, "txh0", "10.79.0.1/24", b, "txv0", "10.79.0.2/24");
    // No desktop agent runs for this profile, so the desktop check says it is waiting.
    auto run_in_ns = nets.exec_args(a, "X", {});
    // The last element is cut off because run_on_terminal puts the host program in that place. The
    // ip program goes in front, since the first prefix word is what gets executed.
    std::vector<std::string> prefix(run_in_ns.begin(), run_in_ns.end() - 1);
    prefix.insert(prefix.begin(), test::NetNamespaces::ip_program());
    auto r = run_on_terminal(home_.path(), {"nearby"}, {}, 20s, prefix);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Equality, not a search, proves that no invitation text was printed between the hint and the
    // error.
    EXPECT_EQ(r.out,
              "Press Ctrl+C to stop Nearby at any time.\nError: Choose Start video in Quenmark Helper on this PC first.\n");
    // The audit file must record the end of the invitation even though no viewer could ever
    // connect.
    auto audit = test::read_text_file(join_path(join_path(home_.path(), ".tarnvex"), "nearby-audit.json"));
    ASSERT_TRUE(audit);
    EXPECT_NE(audit->find("Invitation closed"), std::string::npos) << *audit;
}

}  // namespace
}  // namespace tarnvex
