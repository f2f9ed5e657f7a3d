/*
 * Exercises the Nearby session files and the audit list against real files in a temporary
 * directory, apart from two tests that check only the text forms. The session tests take
 * `nearby.lock`, through open_session or lock_nearby, then compare what current_session,
 * disconnect_session and the files themselves show. The guard's in-memory record reaches other
 * readers only through `session.json`, and the lock decides whether that file counts at all. The
 * audit tests plant a list, append to it and read it back newest first. Results are mostly checked
 * with ASSERT before use, since the later steps build on them.
 */
#include "host/src/nearby_session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/json_strict.h"
#include "host/src/locks.h"
#include "platform/env.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono;

// GoogleTest builds a new fixture object for each test, so each has its own directory, and no
// lock, record or audit line carries over from one to the next.
class NearbySessionTest : public ::testing::Test {
protected:
    std::string file(std::string_view name) const { return join_path(tmp_.path(), name); }
    // A failed read is recorded as a test failure and gives an empty list, so the caller goes on
    // without touching a missing value.
    std::vector<std::string> audit() const {
        auto list = read_audit(tmp_.path());
        EXPECT_TRUE(list) << flatten(list.error());
        return list ? *list : std::vector<std::string>();
    }
    // Entries without their time stamp.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        // The stamp takes 26 characters: 19 for the date and time, 4 for " UTC" and 3 spaces. A
        // shorter line would make substr throw, so it is marked instead and fails the comparison
        // with its text shown.
        for (auto& line : audit()) out.push_back(line.size() >= 26 ? line.substr(26) : "<short> " + line);
        return out;
    }
    // The dot at the end of the prefix leaves out the live `nearby-audit.json`. Directory order is
    // unspecified, so callers may count or search these names but not rely on their positions.
    std::vector<std::string> set_aside() const {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(tmp_.path())) {
            std::string n = e.path().filename().string();
            if (n.starts_with("nearby-audit.json.")) names.push_back(n);
        }
        return names;
    }
    const std::string& dir() const { return tmp_.path(); }

    test::TempDir tmp_;
};

TEST(AuditLineTest, TimeStampThenThreeSpaces) {
    // The 999 ms must not round up: utc_parts floors to whole seconds, so the line still says 07.
    auto when = sys_days{2026y / March / 7} + 9h + 5min + 7s + 999ms;
    EXPECT_EQ(format_audit_line(when, "Invitation open"), "2026-03-07 09:05:07 UTC   Invitation open");
    EXPECT_EQ(format_audit_line(sys_days{1999y / December / 31} + 23h + 59min + 59s, ""),
              "1999-12-31 23:59:59 UTC   ");
}

TEST(AuditJsonTest, CompactArrayOfStringsAndStrictReading) {
    EXPECT_EQ(write_audit_json({}), "[]");
    EXPECT_EQ(write_audit_json({"a \"b\"", "c"}), R"(["a \"b\"","c"])");
    EXPECT_EQ(read_audit_json(R"(["x","y"])").value(), (std::vector<std::string>{"x", "y"}));
    // Wrong types, at the top or inside the list, are refused after parsing. The text behind a
    // complete array must be refused by json::parse itself, because the later checks would see
    // only a good list.
    for (const char* bad : {"", "{}", "[1]", R"(["a",null])", R"("a")", R"(["a"] x)"})
        EXPECT_FALSE(read_audit_json(bad)) << bad;
}

TEST_F(NearbySessionTest, InvitationLifeInTheFiles) {
    auto guard = open_session(dir(), false);
    ASSERT_TRUE(guard) << flatten(guard.error());
    const std::string id = guard->session().id;
    // 16 random bytes give two hexadecimal digits each.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(test::read_text_file(file("session.json")).value(),
              R"({"id":")" + id +
                  R"(","peer":"","fingerprint":null,"state":"Invitation open","permissions":"","cipher":"","network":{"phase":"Idle","tcp_us":null}})");
    // Empty fields keep their separators.
    EXPECT_EQ(events(), (std::vector<std::string>{"Invitation open        "}));

    // A second invitation anywhere is refused and touches nothing.
    std::string before = test::read_text_file(file("session.json")).value();
    // The refusal comes from lock_nearby, before a second guard exists, so no end_session runs
    // that could delete the first invitation's files.
    auto second = open_session(dir(), true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Stop the current Nearby invitation or session first.");
    EXPECT_EQ(test::read_text_file(file("session.json")).value(), before);
    EXPECT_EQ(audit().size(), 1u);

    // These changes stay in memory until set_session_state writes the whole record.
    guard->session().peer = "192.168.1.20";
    guard->session().fingerprint = "0123456789abcdef0123456789abcdef";
    guard->session().permissions = "Screen, Control";
    guard->session().cipher = "X25519 + ML-KEM-768";
    guard->session().network.phase = Phase::Authenticated;
    ASSERT_TRUE(set_session_state(*guard, "Authenticated"));
    // The record comes back through `session.json`, so the equality below also checks the JSON
    // round trip.
    auto seen = current_session(dir());
    ASSERT_TRUE(seen && *seen) << (seen ? "none" : flatten(seen.error()));
    EXPECT_EQ(**seen, guard->session());
    EXPECT_EQ(session_paths(*guard).id, id);
    EXPECT_EQ(session_paths(*guard).disconnect_file, file("disconnect.json"));

    // Leaves a request file behind, so that the check below proves end_session removes it.
    ASSERT_TRUE(disconnect_session(dir(), id));
    end_session(*guard);
    EXPECT_TRUE(guard->ended());
    end_session(*guard);  // once only
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "Invitation closed  192.168.1.20  0123456789abcdef0123456789abcdef  Screen, Control  "
                            "X25519 + ML-KEM-768",
                            "Authenticated  192.168.1.20  0123456789abcdef0123456789abcdef  Screen, Control  "
                            "X25519 + ML-KEM-768",
                            "Invitation open        "}));
    EXPECT_FALSE(test::path_exists(file("session.json")));
    EXPECT_FALSE(test::path_exists(file("disconnect.json")));
    EXPECT_FALSE(current_session(dir()).value().has_value());
    // The lock is free again.
    auto next = open_session(dir(), true);
    ASSERT_TRUE(next) << flatten(next.error());
    EXPECT_NE(next->session().id, id);
    EXPECT_EQ(next->session().state, "Preapproved invitation");
}

// The end event compares the state exactly, so "connected" in lower case counts as not connected.
TEST_F(NearbySessionTest, EndEventDependsOnTheLastState) {
    struct Case {
        const char* last;
        const char* end;
    } cases[] = {{"Connected", "Disconnected"},
                 {"Viewer saved", "Invitation closed"},
                 {"Authenticated", "Invitation closed"},
                 {"connected", "Invitation closed"}};
    for (const auto& c : cases) {
        {
            auto guard = open_session(dir(), false);
            ASSERT_TRUE(guard) << flatten(guard.error());
            ASSERT_TRUE(set_session_state(*guard, c.last));
            // Released without an explicit end: the guard ends itself.
        }
        // Each pass adds three lines (opened, state, ended), and the newest is in front. The eight
        // spaces are four separators of two, with peer, fingerprint, permissions and cipher all
        // empty.
        EXPECT_EQ(events().front(), std::string(c.end) + "        ") << c.last;
        EXPECT_FALSE(test::path_exists(file("session.json")));
    }
}

TEST_F(NearbySessionTest, CurrentSessionReadsLivenessFromTheLock) {
    // Never created: none, and the lock file is not created either.
    EXPECT_FALSE(current_session(dir()).value().has_value());
    EXPECT_FALSE(test::path_exists(file("nearby.lock")));

    // Left behind by a process that died: nobody holds the lock.
    test::write_text_file(file("nearby.lock"), "");
    // The record is never parsed here, since current_session returns as soon as the probe finds
    // the lock free.
    test::write_text_file(file("session.json"),
                          R"({"id":"00","peer":"","state":"Connected","permissions":"","cipher":""})");
    EXPECT_FALSE(current_session(dir()).value().has_value());

    // Held, file not yet written (or already removed): no session rather than an error.
    (void)delete_file(file("session.json"));
    // Taking the bare lock gives a holder without a record, which open_session would have written
    // at once. It stays held to the end of the test, which the last check needs.
    auto lock = lock_nearby(dir());
    ASSERT_TRUE(lock) << flatten(lock.error());
    auto none = current_session(dir());
    ASSERT_TRUE(none) << flatten(none.error());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(disconnect_session(dir(), "00").error().message, "Session has changed");

    // Held, and the record cannot be read: an error.
    test::write_text_file(file("session.json"), R"({"id":"00","peer":"","state":"x","permissions":""})");
    auto bad = current_session(dir());
    ASSERT_FALSE(bad);
    EXPECT_NE(flatten(bad.error()).find("cipher"), std::string::npos) << flatten(bad.error());

    // Held by someone else, an invitation cannot start.
    EXPECT_EQ(lock_nearby(dir()).error().message, "Stop the current Nearby invitation or session first.");
}

TEST_F(NearbySessionTest, DisconnectNeedsTheRunningId) {
    EXPECT_EQ(disconnect_session(dir(), "abc").error().message, "Session has changed");
    EXPECT_FALSE(test::path_exists(file("disconnect.json")));

    auto guard = open_session(dir(), false);
    ASSERT_TRUE(guard) << flatten(guard.error());
    std::string id = guard->session().id;
    std::string upper = id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Too short, one digit more, one digit less, and another letter case. An id made of digits
    // alone has no other case and would be accepted, so a longer one takes its place.
    for (const std::string& wrong : {std::string("abc"), id + "0", id.substr(1), upper == id ? id + "x" : upper}) {
        EXPECT_EQ(disconnect_session(dir(), wrong).error().message, "Session has changed") << wrong;
        EXPECT_FALSE(test::path_exists(file("disconnect.json")));
    }
    ASSERT_TRUE(disconnect_session(dir(), id));
    // Asking twice is allowed: the second request replaces the first with the same content.
    ASSERT_TRUE(disconnect_session(dir(), id));
    EXPECT_EQ(test::read_text_file(file("disconnect.json")).value(), "\"" + id + "\"");
    EXPECT_EQ(test::count_temporary_files(dir()), 0);
    end_session(*guard);
    EXPECT_EQ(disconnect_session(dir(), id).error().message, "Session has changed");
}

TEST_F(NearbySessionTest, AuditKeepsTheNewest256) {
    std::vector<std::string> old;
    for (int i = 0; i < 256; ++i) old.push_back("old " + std::to_string(i));
    test::write_text_file(file("nearby-audit.json"), write_audit_json(old));
    // The list is already full, so the insertion makes 257 entries and the cut drops the oldest,
    // "old 255". The next append drops "old 254" in the same way.
    ASSERT_TRUE(append_audit(dir(), "new"));
    auto list = audit();
    ASSERT_EQ(list.size(), 256u);
    EXPECT_TRUE(list[0].ends_with(" UTC   new")) << list[0];
    EXPECT_EQ(list[1], "old 0");
    EXPECT_EQ(list[255], "old 254");

    ASSERT_TRUE(append_audit(dir(), "newer"));
    list = audit();
    ASSERT_EQ(list.size(), 256u);
    EXPECT_TRUE(list[0].ends_with("newer"));
    EXPECT_TRUE(list[1].ends_with("new"));
    EXPECT_EQ(list[255], "old 253");
    EXPECT_EQ(test::count_temporary_files(dir()), 0);
}

TEST_F(NearbySessionTest, UnreadableAuditIsSetAsideAndANewListStarts) {
    const char* bad_lists[] = {"not json", "", "{}", "[1,2]", R"(["a",null])", "[\"truncated"};
    std::size_t kept = 0;
    for (const char* bad : bad_lists) {
        test::write_text_file(file("nearby-audit.json"), bad);
        EXPECT_FALSE(read_audit(dir())) << bad;  // the audit command reports it
        ASSERT_TRUE(append_audit(dir(), "after")) << bad;
        auto list = audit();
        ASSERT_EQ(list.size(), 1u) << bad;
        EXPECT_TRUE(list[0].ends_with(" UTC   after"));
        // The old content is kept, byte for byte, under a new name; earlier ones stay too.
        auto aside = set_aside();
        // Passes within the same second start from the same stamped name, so the count grows only
        // if move_audit_aside picks another name instead of replacing the earlier file.
        ASSERT_EQ(aside.size(), ++kept) << bad;
        bool found = false;
        for (auto& name : aside) found |= test::read_text_file(file(name)).value() == bad;
        EXPECT_TRUE(found) << bad;
    }
    for (auto& name : set_aside()) EXPECT_TRUE(name.starts_with("nearby-audit.json.unreadable-")) << name;
}

TEST_F(NearbySessionTest, AuditFailureEndsTheNewInvitation) {
    // audit.lock cannot be opened as a file: the first state cannot be audited.
    test::make_dir(file("audit.lock"));
    // By the time the audit fails, the lock is taken and `session.json` is written. end_session
    // then fails to audit as well, but ignores that and still removes the file and unlocks.
    auto guard = open_session(dir(), false);
    ASSERT_FALSE(guard);
    EXPECT_FALSE(test::path_exists(file("session.json")));
    // The guard was ended: the lock is free.
    EXPECT_TRUE(lock_nearby(dir()));
}

}  // namespace
}  // namespace tarnvex
