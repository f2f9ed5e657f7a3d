// The session files seen across processes: a running invitation (tx-session-holder) and the
// status, disconnect and audit commands of tarnvex-host that read and ask it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/held_process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// A tx-session-holder process: an open invitation until released; "held ID" once it is open.
class Invitation {
public:
    Invitation(const std::string& home, std::vector<std::string> args)
        : process_("tx-session-holder", home, std::move(args)) {
        const std::string& said = process_.first_line();
        // "held " is 5 characters and the id 32, so only a first line of exactly 37 characters
        // sets id_. A different line leaves it empty, which is how held() reports that the
        // invitation did not open.
        if (said.starts_with("held ") && said.size() == 5 + 32) id_ = said.substr(5, 32);
    }
    bool held() const { return !id_.empty(); }
    const std::string& id() const { return id_; }
    int release() { return process_.release(); }

private:
    test::HeldProcess process_;
    std::string id_;
};

class NearbySessionFiles : public ::testing::Test {
protected:
    void SetUp() override { test::make_dir(state()); }
    std::string state(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), ".tarnvex");
        return name.empty() ? dir : join_path(dir, name);
    }
    std::unique_ptr<Invitation> open(std::vector<std::string> args) {
        auto inv = std::make_unique<Invitation>(home_.path(), std::move(args));
        EXPECT_TRUE(inv->held());
        return inv;
    }
    Captured run(std::vector<std::string> args) { return test::run_host(home_.path(), std::move(args)); }
    // The lines of the status block between the TLS line and the blank line.
    std::string session_lines() {
        auto r = run({"status"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto tls = r.out.find("\nNearby TLS 1.3   ");
        auto blank = r.out.find("\n\nPermissions\n");
        // The marker makes the comparison fail with the whole output shown, even where the caller
        // expects an empty block.
        if (tls == std::string::npos || blank == std::string::npos) return "<no block> " + r.out;
        auto start = r.out.find('\n', tls + 1) + 1;
        // blank is the newline that ends the block's last line, and the + 1 keeps it in the
        // result. With no session that newline ends the TLS line itself, so blank + 1 equals start
        // and the result is "".
        return r.out.substr(start, blank + 1 - start);
    }
    test::TempDir home_;
};

TEST_F(NearbySessionFiles, StatusShowsTheSessionWhileAnInvitationRuns) {
    EXPECT_EQ(session_lines(), "");
    {
        auto inv = open({});
        // Peer, permissions and cipher are still empty but keep their two-space separators, hence
        // the six spaces after "Invitation open".
        EXPECT_EQ(session_lines(),
                  "Nearby session   Invitation open      \n"
                  "Viewer           One-time invitation\n"
                  "Disconnect       tarnvex-host disconnect " +
                      inv->id() + "\n");
        EXPECT_EQ(inv->release(), 0);
    }
    EXPECT_EQ(session_lines(), "");
    {
        auto inv = open({"--preapproved", "peer=192.168.7.4", "fingerprint=00112233445566778899aabbccddeeff",
                         "permissions=Screen, Control", "cipher=X25519 + ML-KEM-768", "Connected"});
        EXPECT_EQ(session_lines(),
                  "Nearby session   Connected  192.168.7.4  Screen, Control  X25519 + ML-KEM-768\n"
                  "Viewer           00112233445566778899aabbccddeeff\n"
                  "Disconnect       tarnvex-host disconnect " +
                      inv->id() + "\n");
        // One invitation at a time.
        Invitation second(home_.path(), {});
        // The first invitation is still running here, so the second prints no id and ends with
        // code 2 instead of 0.
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.release(), 2);
        EXPECT_EQ(inv->release(), 0);
    }
    EXPECT_EQ(session_lines(), "");
    EXPECT_FALSE(test::path_exists(state("session.json")));
}

TEST_F(NearbySessionFiles, DisconnectWritesTheRequestForTheRunningSession) {
    auto inv = open({});
    // A well-formed id that is not the running session's must be refused without leaving a request
    // file behind.
    auto wrong = run({"disconnect", "0123456789abcdef0123456789abcdef"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err, "Error: Session has changed\n");
    EXPECT_FALSE(test::path_exists(state("disconnect.json")));

    // Asking again while the first request is still there succeeds and leaves the same content, a
    // JSON string with its quotes and no newline.
    for (int twice = 0; twice < 2; ++twice) {
        auto r = run({"disconnect", inv->id()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::read_text_file(state("disconnect.json")).value_or("<none>"), "\"" + inv->id() + "\"");
    }
    EXPECT_EQ(inv->release(), 0);
    EXPECT_FALSE(test::path_exists(state("disconnect.json")));
    // The id was right a moment ago, but once its session has ended it gets the same answer as a
    // wrong one.
    auto after = run({"disconnect", inv->id()});
    EXPECT_EQ(after.exit_code, 1);
    EXPECT_EQ(after.err, "Error: Session has changed\n");
}

TEST_F(NearbySessionFiles, AuditPrintsTheEntriesNewestFirst) {
    auto empty = run({"audit"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "");

    // Each state word adds an entry with the values given before it. The peer comes before
    // "Waiting for viewer" and the cipher after it, so the waiting entry shows the peer but no
    // cipher.
    auto inv = open({"peer=10.1.2.3", "Waiting for viewer", "cipher=X25519", "Connected"});
    // Releasing before the audit is read adds the closing entry, "Disconnected" here because the
    // session had reached Connected.
    EXPECT_EQ(inv->release(), 0);
    auto r = run({"audit"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> events;
    for (std::size_t pos = 0; pos < r.out.size();) {
        auto end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end - pos);
        // The time differs on each run, so its 19 characters are skipped. " UTC   " fills
        // positions 19 to 25 and the event starts at 26.
        EXPECT_EQ(line.substr(19, 7), " UTC   ") << line;
        events.push_back(line.substr(26));
        pos = end + 1;
    }
    // Empty columns keep their two-space separators: "Invitation open" is followed by four of
    // them, eight spaces in all.
    EXPECT_EQ(events, (std::vector<std::string>{"Disconnected  10.1.2.3      X25519", "Connected  10.1.2.3      X25519",
                                                "Waiting for viewer  10.1.2.3      ", "Invitation open        "}));
}

TEST_F(NearbySessionFiles, DamagedAuditIsReportedThenSetAsideByTheNextInvitation) {
    // This is valid JSON but an object where a list is expected, so parsing alone would not reject
    // it.
    test::write_text_file(state("nearby-audit.json"), "{\"not\":\"a list\"}");
    auto r = run({"audit"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Could not read nearby-audit.json\n")) << r.err;

    auto inv = open({});
    EXPECT_EQ(inv->release(), 0);
    r = run({"audit"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // This session never reached Connected, so its closing entry reads "Invitation closed" and not
    // "Disconnected".
    EXPECT_NE(r.out.find("Invitation closed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarnvex
