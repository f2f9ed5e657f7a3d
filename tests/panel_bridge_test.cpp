// --panel-state and --panel-action as the panel sees them: whole answers compared byte for byte
// for prepared state folders, with holders in other processes for the agent lock, activities and a
// running invitation.
#include <gtest/gtest.h>

#include <memory>

#include "platform/env.h"
#include "tests/support/credential_backend.h"
#include "tests/support/held_process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

constexpr const char* kAgentId = "0123456789abcdef0123456789abcdef";

// The answer's fixed parts for a folder with no flags, no session and no history.
std::string state_line(std::string_view agent, std::string_view id, std::string_view desktop = "Idle",
                       bool files = false, std::string_view permissions = "false,false,false,false,false,true",
                       bool standard = false, bool key_error = false) {
    // Tests compare the whole line, so field order, spacing and the final newline all count. The
    // permissions text goes in as given and must be six comma-separated booleans; the last is true
    // when no flag file exists.
    return "{\"agent\":\"" + std::string(agent) + "\",\"id\":\"" + std::string(id) + "\",\"desktop\":\"" +
           std::string(desktop) + "\",\"files\":" + (files ? "true" : "false") +
           ",\"saved\":null,\"key_error\":" + (key_error ? "true" : "false") +
           ",\"standard\":" + (standard ? "true" : "false") + ",\"permissions\":[" + std::string(permissions) +
           "],\"session\":null,\"history\":[]}\n";
}

class PanelBridge : public ::testing::Test {
protected:
    // The remembered-viewer lookup goes to a private store, so that "saved" is null and not an error.
    static void SetUpTestSuite() { backend_error() = test::start_credential_backend(); }
    static void TearDownTestSuite() { test::stop_credential_backend(); }
    static std::string& backend_error() {
        static std::string why;
        return why;
    }
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a machine without a
        // credential store reports a skip and not a failure.
        if (!backend_error().empty()) GTEST_SKIP() << "no credential store for the tests: " << backend_error();
        test::make_dir(state());
    }
    std::string state(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), ".tarnvex");
        return name.empty() ? dir : join_path(dir, name);
    }
    Captured run(std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        // Without this, an XDG_CONFIG_HOME set on the developer's machine could send the sign-in
        // lookup away from the .config folder under home_, where make_login_entry writes.
        env.emplace_back("XDG_CONFIG_HOME", std::nullopt);
        return test::run_host(home_.path(), std::move(args), {}, std::move(env));
    }
    // For states that must be readable: success and an empty error stream are checked here, so
    // callers compare only the answer. Tests of failing reads call run directly.
    std::string panel_state(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        auto r = run({"--panel-state"}, std::move(env));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    std::unique_ptr<test::HeldProcess> hold(std::vector<std::string> args) {
        auto p = std::make_unique<test::HeldProcess>("tx-lock-holder", home_.path(), std::move(args));
        // The holder says "held" once it has its locks, so a command run after this sees them
        // taken. They stay taken until release() or until the returned object goes away.
        EXPECT_EQ(p->first_line(), "held");
        return p;
    }
    std::unique_ptr<test::HeldProcess> hold_agent() { return hold({"holder", state(), "agent.lock"}); }
    std::unique_ptr<test::HeldProcess> invite(std::vector<std::string> args) {
        auto p = std::make_unique<test::HeldProcess>("tx-session-holder", home_.path(), std::move(args));
        // The session id follows the five characters of "held ", so tests take it with
        // first_line().substr(5).
        EXPECT_TRUE(p->first_line().starts_with("held ")) << p->first_line();
        return p;
    }
    // The start-at-sign-in entry where startup_enabled looks for it.
    void make_login_entry() {
#ifdef _WIN32
        std::string dir = join_path(home_.path(), "AppData");
        // Each pass creates the current folder and then appends the next name. The last pass
        // therefore only names Startup, and the call after the loop creates it.
        for (const char* part : {"Microsoft", "Windows", "Start Menu", "Programs", "Startup"}) {
            test::make_dir(dir);
            dir = join_path(dir, part);
        }
        test::make_dir(dir);
        test::write_text_file(join_path(dir, "tarnvex-host.lnk"), "shortcut");
#else
        test::make_dir(join_path(home_.path(), ".config"));
        test::make_dir(join_path(home_.path(), ".config/autostart"));
        test::write_text_file(join_path(home_.path(), ".config/autostart/tarnvex-host.desktop"), "[Desktop Entry]\n");
#endif
    }
    void expect_error(const Captured& r, std::string_view message) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + std::string(message) + "\n");
    }

    test::TempDir home_;
};

TEST_F(PanelBridge, AgentWordsFollowTheLockAndTheModeFile) {
    EXPECT_EQ(panel_state(), state_line("Stopped", ""));
    // A mode file left behind by an agent that has ended counts for nothing.
    test::write_text_file(state("agent-mode"), std::string(kAgentId) + " Video");
    EXPECT_EQ(panel_state(), state_line("Stopped", ""));

    // From here on the lock is held, so each difference between the cases below comes from the
    // mode file alone.
    auto agent = hold_agent();
    struct Case {
        std::optional<std::string> mode;
        std::string agent, id;
    };
    // The text splits at the first space into id and mode: "id \"odd\" mode" gives the id "id" and
    // a mode whose quotes are escaped in the JSON. With no space, invalid UTF-8 or no file, the
    // answer falls back to "Running" with an empty id, so even the readable "id" before \xff is
    // dropped.
    const Case cases[] = {
        {std::string(kAgentId) + " Video", "Video", kAgentId},
        {std::string(kAgentId) + " Clipboard", "Clipboard", kAgentId},
        {"abc", "Running", ""},
        {"", "Running", ""},
        {"id \"odd\" mode", "\\\"odd\\\" mode", "id"},
        {std::string("id \xff"), "Running", ""},
        {std::nullopt, "Running", ""},
    };
    for (const auto& c : cases) {
        if (c.mode)
            test::write_text_file(state("agent-mode"), *c.mode);
        else
            (void)delete_file(state("agent-mode"));
        EXPECT_EQ(panel_state(), state_line(c.agent, c.id)) << c.mode.value_or("<missing>");
    }
    EXPECT_EQ(agent->release(), 0);
    EXPECT_EQ(panel_state(), state_line("Stopped", ""));
}

TEST_F(PanelBridge, FlagsActivitiesAndTheLoginEntry) {
    // The files are empty because their presence alone is the flag. Input and paste turn on the
    // first and third permissions, while standard-tls shows in its own field.
    for (const char* flag : {"allow-input", "allow-paste", "standard-tls"}) test::write_text_file(state(flag), "");
    EXPECT_EQ(panel_state(), state_line("Stopped", "", "Idle", false, "true,false,true,false,false,true", true));

    // These add to the flags above. Together with the login entry they turn the remaining
    // permissions on, except the last, which goes from true to false.
    for (const char* flag : {"allow-copy", "allow-files", "disable-metrics"}) test::write_text_file(state(flag), "");
    make_login_entry();
    EXPECT_EQ(panel_state(), state_line("Stopped", "", "Idle", false, "true,true,true,true,true,false", true));

    // Screen and input held together give the combined desktop wording, and receive.lock makes
    // "files" true. The holder lives to the end of the test, so all three are held during the
    // check.
    auto busy = hold({"activity", state(), "screen.lock", "input.lock", "receive.lock"});
    EXPECT_EQ(panel_state(),
              state_line("Stopped", "", "Screen + remote control", true, "true,true,true,true,true,false", true));
}

TEST_F(PanelBridge, SessionAndHistoryAreTheFilesOfTheRunningInvitation) {
    auto inv = invite({"--preapproved", "peer=192.168.7.4", "fingerprint=00112233445566778899aabbccddeeff",
                       "permissions=Screen, Control", "cipher=X25519", "Connected"});
    auto session = test::read_text_file(state("session.json"));
    auto audit = test::read_text_file(state("nearby-audit.json"));
    // Both values are dereferenced below, so a missing file has to end the test here.
    ASSERT_TRUE(session && audit);
    EXPECT_NE(session->find("\"peer\":\"192.168.7.4\""), std::string::npos) << *session;
    auto line = panel_state();
    std::string head = state_line("Stopped", "");
    // Cutting at "session": keeps the fixed fields and drops the null session and empty history,
    // so the real file contents can be put in their place.
    head = head.substr(0, head.find("\"session\":"));
    // Both files must appear in the answer byte for byte, not parsed and written again in another
    // form.
    EXPECT_EQ(line, head + "\"session\":" + *session + ",\"history\":" + *audit + "}\n");

    EXPECT_EQ(inv->release(), 0);
    // Ending the invitation changes the audit list, so it is read again; the copy taken earlier
    // would no longer match.
    auto after = test::read_text_file(state("nearby-audit.json"));
    ASSERT_TRUE(after);
    EXPECT_EQ(panel_state(), head + "\"session\":null,\"history\":" + *after + "}\n");
}

TEST_F(PanelBridge, ReadFailuresEndTheCommandOrShowAsKeyError) {
#ifndef _WIN32
    // The credential store cannot be asked: reported inside the answer.
    EXPECT_EQ(panel_state({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}),
              state_line("Stopped", "", "Idle", false, "false,false,false,false,false,true", false, true));
#endif
    // An audit list that cannot be read ends the command with nothing printed.
    make_login_entry();
    // A folder under the file's name makes the read fail, unlike a missing file, which counts as
    // an empty history.
    test::make_dir(state("nearby-audit.json"));
    auto r = run({"--panel-state"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

TEST_F(PanelBridge, StopChecksTheAgentAndEndsTheSessionFirst) {
    // No agent holds the lock yet, so even a well-formed id is refused. The same message answers
    // an empty id while an agent runs; an id that differs from the agent's gets "Agent changed".
    expect_error(run({"--panel-action", "stop", kAgentId}), "Refresh the panel and try again");
    auto agent = hold_agent();
    test::write_text_file(state("agent-mode"), std::string(kAgentId) + " Video");
    expect_error(run({"--panel-action", "stop", ""}), "Refresh the panel and try again");
    expect_error(run({"--panel-action", "stop", "fedcba9876543210fedcba9876543210"}), "Agent changed");
    test::write_text_file(state("agent-mode"), "abc");
    // The argument equals the file's whole content, yet "abc" has no space and so yields no agent
    // id to match.
    expect_error(run({"--panel-action", "stop", "abc"}), "Agent changed");
    // None of the refused calls above may leave a stop request for the running agent.
    EXPECT_FALSE(test::path_exists(state("stop-agent")));

    test::write_text_file(state("agent-mode"), std::string(kAgentId) + " Clipboard");
    // An older, longer request is replaced entirely.
    test::write_text_file(state("stop-agent"), std::string(kAgentId) + "-and-more\n");
    // A session has to be running so that the stop below has one to disconnect.
    auto inv = invite({"Connected"});
    auto r = run({"--panel-action", "stop", kAgentId});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(test::read_text_file(state("stop-agent")).value_or("<none>"), kAgentId);
    // One stop leaves two requests: the bare agent id in stop-agent and the session id as a JSON
    // string in disconnect.json.
    EXPECT_EQ(test::read_text_file(state("disconnect.json")).value_or("<none>"),
              "\"" + inv->first_line().substr(5) + "\"");
    EXPECT_EQ(inv->release(), 0);
    EXPECT_EQ(agent->release(), 0);
}

TEST_F(PanelBridge, DisconnectAndUnknownWords) {
    expect_error(run({"--panel-action", "disconnect", "0123456789abcdef0123456789abcdef"}), "Session has changed");
    auto inv = invite({});
    std::string id = inv->first_line().substr(5);
    auto r = run({"--panel-action", "disconnect", id});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(test::read_text_file(state("disconnect.json")).value_or("<none>"), "\"" + id + "\"");
    // The id is valid and its session is running, so only the word can cause the refusal. Words
    // must match exactly: another case, a longer word that starts with "disconnect" and an empty
    // one all fail.
    for (const char* word : {"Stop", "disconnect-all", "rotate", ""})
        expect_error(run({"--panel-action", word, id}), "Refresh the panel and try again");
    EXPECT_EQ(inv->release(), 0);
}

}  // namespace
}  // namespace tarnvex
