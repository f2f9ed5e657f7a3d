// `tarnvex-host network-health` as a user runs it: the session's phase from session.json, the
// firewall (unknown on Linux and under Wine) and this machine's interfaces.
#include <gtest/gtest.h>

#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/env.h"
#include "platform/lock.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

const char* const kAdvice =
    "If the viewer cannot reach this PC, use Connect to viewer on a permitted network. For managed restrictions, "
    "contact IT.";
const char* const kOpenHelper = "Open Helper \xe2\x86\x92 Overview to start or check an invitation.";
const char* const kNoLan = "No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

class NetworkHealthCli : public ::testing::Test {
protected:
    std::string state(std::string_view name) const { return join_path(join_path(home_.path(), ".tarnvex"), name); }

    // Runs the command and checks the parts that do not depend on this machine's interfaces;
    // returns the verdict and the phase line.
    std::pair<std::string, std::string> run_and_check() {
        auto r = test::run_host(home_.path(), {"network-health"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
        auto lines = lines_of(r.out);
        if (lines.size() < 7) {
            ADD_FAILURE() << r.out;
            return {};
        }
        const std::string title = "Network Health \xc2\xb7 ";
        EXPECT_TRUE(lines[0].starts_with(title)) << lines[0];
        std::string verdict = lines[0].substr(std::min(title.size(), lines[0].size()));
        EXPECT_EQ(lines[2], "Windows Firewall \xc2\xb7 Helper TCP rules unknown");
        EXPECT_EQ(lines[3], "Local policy unknown");
        EXPECT_EQ(lines[lines.size() - 2], kAdvice);
        EXPECT_EQ(lines[lines.size() - 1], kOpenHelper);
        // The interface lines: the LAN line (when no LAN) and then the tunnel line.
        std::vector<std::string> middle(lines.begin() + 4, lines.end() - 2);
        bool no_lan = middle.size() == 2 && middle[0] == kNoLan;
        EXPECT_TRUE(middle.size() == 1 || no_lan) << r.out;
        const std::string& tunnel = middle.back();
        EXPECT_TRUE(tunnel == "No obvious tunnel interface detected" ||
                    tunnel == "Tunnel interface detected \xc2\xb7 VPN impact unknown")
            << tunnel;
        if (verdict != "Verified") {
            EXPECT_EQ(verdict, no_lan ? "Restricted" : "Unknown") << r.out;
        }
        return {verdict, lines[1]};
    }

    // Holds nearby.lock as a running invitation does.
    FileHandle hold_nearby_lock() {
        test::make_dir(join_path(home_.path(), ".tarnvex"));
        auto f = open_lock_file(state("nearby.lock"), true);
        EXPECT_TRUE(f) << flatten(f.error());
        if (!f) return {};
        auto l = lock_file(*f, LockMode::Exclusive, false);
        EXPECT_TRUE(l) << flatten(l.error());
        return std::move(*f);
    }

    test::TempDir home_;
};

TEST_F(NetworkHealthCli, WithoutSession) {
    auto [verdict, phase] = run_and_check();
    EXPECT_EQ(phase, "No active Nearby session");
    EXPECT_NE(verdict, "Verified");
    // Reading the session does not create the state folder.
    EXPECT_FALSE(test::path_exists(join_path(home_.path(), ".tarnvex")));
}

TEST_F(NetworkHealthCli, RunningSessionPhase) {
    auto lock = hold_nearby_lock();
    test::write_text_file(state("session.json"),
                          R"({"id":"0123456789abcdef0123456789abcdef","peer":"192.168.1.20","fingerprint":null,)"
                          R"("state":"Connected","permissions":"control","cipher":"X25519",)"
                          R"("network":{"phase":"Connected","tcp_us":1500}})");
    auto [verdict, phase] = run_and_check();
    EXPECT_EQ(verdict, "Verified");
    EXPECT_EQ(phase, "Nearby connected \xc2\xb7 Viewer authenticated \xc2\xb7 Initial TCP RTT 1.5 ms");

    test::write_text_file(state("session.json"),
                          R"({"id":"0123456789abcdef0123456789abcdef","peer":"","state":"Waiting for viewer",)"
                          R"("permissions":"","cipher":"","network":{"phase":"Advertising","tcp_us":null}})");
    EXPECT_EQ(run_and_check().second, "Discovery announced locally \xc2\xb7 Waiting for a viewer");

    // A record that cannot be read counts as no session, and the command still succeeds.
    test::write_text_file(state("session.json"), R"({"id":"x","network":{"phase":"Live"}})");
    EXPECT_EQ(run_and_check().second, "No active Nearby session");
}

TEST_F(NetworkHealthCli, UnusableStateFolderReadsAsIdle) {
    auto lock = hold_nearby_lock();
    test::write_text_file(state("session.json"),
                          R"({"id":"0123456789abcdef0123456789abcdef","peer":"","state":"Waiting for viewer",)"
                          R"("permissions":"","cipher":"","network":{"phase":"Advertising","tcp_us":null}})");
    // A relative profile path is no state folder, and the error is not shown.
    auto r = test::run_host(home_.path(), {"network-health"}, {}, {{"LOCALAPPDATA", "relative"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\nNo active Nearby session\n"), std::string::npos) << r.out;
#ifndef _WIN32
    // Nor is a link to the folder of a running session.
    test::TempDir other;
    ASSERT_EQ(symlink(join_path(home_.path(), ".tarnvex").c_str(), other.file(".tarnvex").c_str()), 0);
    auto linked = test::run_host(other.path(), {"network-health"});
    EXPECT_EQ(linked.exit_code, 0);
    EXPECT_NE(linked.out.find("\nNo active Nearby session\n"), std::string::npos) << linked.out;
    EXPECT_NE(run_and_check().second, "No active Nearby session");
#endif
}

TEST_F(NetworkHealthCli, SessionFileWithoutHolderIsIgnored) {
    test::make_dir(join_path(home_.path(), ".tarnvex"));
    test::write_text_file(state("nearby.lock"), "");
    test::write_text_file(state("session.json"),
                          R"({"id":"0123456789abcdef0123456789abcdef","peer":"192.168.1.20","fingerprint":null,)"
                          R"("state":"Connected","permissions":"control","cipher":"X25519",)"
                          R"("network":{"phase":"Connected","tcp_us":1500}})");
    EXPECT_EQ(run_and_check().second, "No active Nearby session");
}

}  // namespace
}  // namespace tarnvex
