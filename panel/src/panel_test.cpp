// The panel model against a fake host program: state reading, polling, the action table and
// the questions.
#include "panel/src/panel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "panel/src/status_view.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex::panel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A parse failure is recorded but does not stop the test: the caller gets a null value and carries
// on, and the text is printed so that the bad table row can be found.
json::Value parse_or_die(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value{};
}

// This status meets each condition of maintenance_allowed: agent "Stopped", desktop "Idle", files
// the boolean false and session null. Tests that need an idle host rely on all four.
const char* kStopped =
    R"({"agent":"Stopped","id":"","desktop":"Idle","files":false,"saved":null,"key_error":false,)"
    R"("standard":false,"permissions":[true,false,false,false,false,true],"session":null,"history":[]})";

// The id and state go between quotes without escaping, so they must hold no quote or backslash.
// The network is pasted in as raw JSON, which lets a test pass the list form as well as the object
// form. The agent is "Video", so this status rules out maintenance even apart from its session.
std::string with_session(std::string_view id, std::string_view state, std::string_view network = R"({"phase":"Connected","tcp_us":1500})") {
    return std::string(R"({"agent":"Video","id":"a1","desktop":"Idle","files":false,"saved":null,)") +
           R"("key_error":false,"standard":false,"permissions":[],"session":{"id":")" + std::string(id) +
           R"(","peer":"","fingerprint":null,"state":")" + std::string(state) +
           R"(","permissions":"","cipher":"X25519","network":)" + std::string(network) + R"(},"history":[]})";
}

// A panel on a fake host in a private folder, with fast timers, recorded questions and counted
// redraws; the test thread is the UI thread.
class Harness {
public:
    // The callbacks capture this, so the harness must outlive the panel. A test that wants another
    // callback or a preset answer replaces it in env before start(). The environment variable
    // belongs to the whole process, so only one harness should be alive at a time.
    explicit Harness(std::vector<bool> answers = {}) : answers_(std::move(answers)) {
        set_env("TX_FAKE_PANEL_DIR", dir_.path());
        env.host = [] { return Result<std::string>(test::test_program_path("tx-fake-panel-host")); };
        // Answers are used up from the front, one for each question. Once the list is empty the
        // reply is no, so a question that a test did not plan for cannot let its action go ahead.
        env.confirm = [this](const std::string& q) {
            questions.push_back(q);
            if (answers_.empty()) return false;
            bool a = answers_.front();
            answers_.erase(answers_.begin());
            return a;
        };
        // disc_ is read under the lock that set_disc takes, because a test swaps the disc while
        // the panel keeps checking.
        env.check_discs = [this] {
            std::lock_guard lock(disc_mu_);
            return disc_;
        };
        // The phase is written into the result line so that a test can tell which Live a shown
        // result came from: a Connected check gives "line for Connected".
        env.network_health = [this](const Live& live) {
            ++checks;
            lives.push_back(live);
            return NetworkHealth{{"line for " + std::string(phase_name(live.phase))}, NetworkVerdict::Verified};
        };
        env.start_maintenance = [this](const std::optional<DiscVerified>& r) -> MaintenanceStart {
            maintenance.push_back(r);
            return maintenance_answer;
        };
        env.redraw = [this] { ++redraws; };
        env.quit = [this] { quit = true; };
        // Short intervals let several polls fit into the quiet periods below; 150 ms, for example,
        // spans more than three of them.
        env.poll_interval = 40ms;
        env.disc_interval = 40ms;
    }
    ~Harness() {
        // The panel was created on the executor, so it is released while the executor still
        // exists. The folder is a member and goes only after this body has ended.
        panel.reset();
        // Lets running jobs end before the folder goes.
        executor_.reset();
    }

    // The word is the command without its leading dashes, so "panel-state" answers
    // "--panel-state". Each file is replaced whole, but the three are not replaced together: a
    // poll that falls in between can see the new output with the old exit code. Tests therefore
    // wait for the final state with run_until.
    void answer(std::string_view word, std::string_view out, int exit_code = 0, std::string_view err = {}) {
        put(std::string(word) + ".out", out);
        put(std::string(word) + ".exit", std::to_string(exit_code));
        put(std::string(word) + ".err", err);
    }
    // Writing under a temporary name and renaming keeps a running host from reading a half-written
    // answer. The rename can fail for a moment while another process has the target open, as on
    // Windows, so it is tried 200 times 5 ms apart, about one second in all.
    void put(const std::string& name, std::string_view content) {
        std::string tmp = dir_.file(name + ".tmp");
        test::write_text_file(tmp, content);
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            std::filesystem::rename(tmp, dir_.file(name), ec);
            if (!ec) return;
            std::this_thread::sleep_for(5ms);
        }
        // FAIL() returns from this function only, and needs it to return void; the calling test is
        // marked as failed but goes on.
        FAIL() << "cannot place " << name;
    }
    void remove(const std::string& name) { std::filesystem::remove(dir_.file(name)); }

    // Reads the log afresh at each call, and a log that does not exist yet counts as no calls. A
    // line counts only once its newline is there, so an entry still being written is left out.
    // Carriage returns are dropped to make both line endings compare equal. Arguments appear
    // joined by "|", as in "input|on".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        auto text = test::read_text_file(dir_.file("calls.log")).value_or("");
        std::string cur;
        for (char c : text) {
            if (c == '\n') {
                out.push_back(cur);
                cur.clear();
            } else if (c != '\r') {
                cur += c;
            }
        }
        return out;
    }
    // Polls run on a timer and can land anywhere between the other calls, so they are filtered out
    // together with the encoder query. What is left can be compared exactly, in order.
    std::vector<std::string> calls_except_polls() const {
        std::vector<std::string> out;
        for (auto& c : calls()) {
            if (c != "--panel-state" && c != "--encoders") out.push_back(c);
        }
        return out;
    }
    bool called(std::string_view line) const {
        for (auto& c : calls()) {
            if (c == line) return true;
        }
        return false;
    }

    // Answers that the very first poll should see must be in place before this call, and so must
    // any callback replaced in env.
    void start() { panel = Panel::create(*executor_, env); }

    // Runs the UI loop until pred holds; false after the limit.
    template <class Pred>
    bool run_until(Pred pred, std::chrono::milliseconds limit = 10s) {
        // The steady clock keeps the limit right even if the system time is changed during a run.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Ready work runs on the test thread before pred is asked, so pred can read the
            // panel's fields without a lock and sees the newest results.
            executor_->run_ready();
            if (pred()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // The predicate never holds, so the loop runs for the full time. Tests use this to show that
    // something does not happen; a plain sleep would prove nothing, since no result would be
    // handled meanwhile.
    void run_for(std::chrono::milliseconds d) {
        run_until([] { return false; }, d);
    }
    // Counts calls that the host has logged, not answers the panel has taken in. A test that needs
    // the effect of the last poll must go on running the loop for a while.
    std::size_t polls() const {
        std::size_t n = 0;
        for (auto& c : calls()) n += c == "--panel-state";
        return n;
    }

    PanelEnv env;
    std::shared_ptr<Panel> panel;
    std::vector<std::string> questions;
    int checks = 0;
    std::vector<Live> lives;
    // An entry without a value stands for an uninstall, one with a value for an update from that
    // disc.
    std::vector<std::optional<DiscVerified>> maintenance;
    // Left at its default it counts as a successful start, which makes the panel quit; a text
    // assigned to it is a failure that the panel shows.
    MaintenanceStart maintenance_answer;
    int redraws = 0;
    bool quit = false;

    void set_disc(DiscRelease d) {
        std::lock_guard lock(disc_mu_);
        disc_ = std::move(d);
    }

private:
    std::mutex disc_mu_;
    DiscRelease disc_ = DiscNone{};
    TempDir dir_;
    std::vector<bool> answers_;
    // Declared after the folder, so even without the explicit reset the executor would be
    // destroyed first.
    std::unique_ptr<Executor> executor_ = std::make_unique<Executor>();
};

// Kind comes before value: 1 and 1.0 differ, as do 0 and false. In the row with members "a" and
// "b" both objects have one member and both values are null, so only the name lookup can tell them
// apart.
TEST(PanelState, ValuesEqualByKindAndMemberOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"null", "null", true},
        {"1", "1.0", false},
        {"1.0", "1.0", true},
        {"-1", "-1", true},
        {"[1,2]", "[2,1]", false},
        {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":null})", R"({"b":null})", false},
        {R"("x")", R"("x")", true},
        {"true", "false", false},
        {"0", "false", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(values_equal(parse_or_die(c.a), parse_or_die(c.b)), c.equal) << c.a << " vs " << c.b;
    }
}

// The rows mark the edges of what is accepted. 4294967295 is the largest unsigned 32-bit number
// and passes, one more is refused. An empty list gives the defaults, two entries fill phase and
// time, a third is refused. A phase may be an object whose value is null, but not one with the
// value 1.
TEST(PanelState, ReadsLiveLeniently) {
    struct Case {
        const char* network;
        std::optional<Live> live;
    } cases[] = {
        {R"({"phase":"Connected","tcp_us":1500})", Live{Phase::Connected, 1500}},
        {R"({"phase":{"Connected":null}})", Live{Phase::Connected, std::nullopt}},
        {R"({"tcp_us":null,"other":3})", Live{Phase::Idle, std::nullopt}},
        {R"(["Advertising"])", Live{Phase::Advertising, std::nullopt}},
        {R"(["Connecting",7])", Live{Phase::Connecting, 7}},
        {R"([])", Live{}},
        {R"({"tcp_us":4294967295})", Live{Phase::Idle, 4294967295u}},
        {R"(["Connecting",7,8])", std::nullopt},
        {R"({"phase":"connected"})", std::nullopt},
        {R"({"phase":{"Connected":1}})", std::nullopt},
        {R"({"tcp_us":4294967296})", std::nullopt},
        {R"({"tcp_us":-1})", std::nullopt},
        {R"({"tcp_us":1.5})", std::nullopt},
        {R"("Connected")", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_live(parse_or_die(c.network)), c.live) << c.network;
    }
    // An unreadable network reads as Idle for the check.
    auto session = parse_or_die(R"({"id":"s","network":{"phase":"Connected","tcp_us":-1}})");
    // The bad time also discards the readable phase: read_live gives none as a whole, so the
    // result is Idle and not Connected without a time.
    EXPECT_EQ(live_of_session(session), Live{});
}

// Missing information counts against maintenance. Without "files", or with 0 in its place, the
// answer is no, and a session of false still counts as a session because only null or a missing
// member means none. A null status, as before the first good poll, is refused too.
TEST(PanelState, MaintenanceNeedsEverythingStopped) {
    struct Case {
        const char* status;
        bool allowed;
    } cases[] = {
        {R"({"agent":"Stopped","desktop":"Idle","files":false})", true},
        {R"({"agent":"Stopped","desktop":"Idle","files":false,"session":null})", true},
        {R"({"agent":"Stopped","desktop":"Idle"})", false},
        {R"({"agent":"Stopped","desktop":"Idle","files":0})", false},
        {R"({"agent":"Video","desktop":"Idle","files":false})", false},
        {R"({"agent":"Stopped","desktop":"Screen sharing","files":false})", false},
        {R"({"agent":"Stopped","desktop":"Idle","files":false,"session":{}})", false},
        {R"({"agent":"Stopped","desktop":"Idle","files":false,"session":false})", false},
        {"null", false},
        {R"(["Stopped"])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maintenance_allowed(parse_or_die(c.status)), c.allowed) << c.status;
    }
}

// Index 1 holds a number and index 2 a null, index 3 lies past the end, and the last case has an
// object where a list is expected. None of them may read as granted.
TEST(PanelState, PermissionsReadOffWhenAbsentOrNotBoolean) {
    auto s = parse_or_die(R"({"permissions":[true,1,null]})");
    EXPECT_TRUE(permission(s, 0));
    EXPECT_FALSE(permission(s, 1));
    EXPECT_FALSE(permission(s, 2));
    EXPECT_FALSE(permission(s, 3));
    EXPECT_FALSE(permission(parse_or_die(R"({"permissions":{"0":true}})"), 0));
}

// A tab index must be a number from start to end, with at most one plus sign before it. Anything
// else, including a number too large to hold, falls back to tab 0.
TEST(PanelText, TabIndexAndWordsAndUtf8) {
    struct Case {
        const char* rest;
        std::size_t tab;
    } tabs[] = {{"0", 0}, {"3", 3}, {"7", 7}, {"+2", 2}, {"", 0}, {"+", 0}, {"a", 0}, {"-1", 0}, {"1x", 0},
                {"99999999999999999999999", 0}, {"++1", 0}};
    for (const auto& c : tabs) EXPECT_EQ(parse_tab_index(c.rest), c.tab) << c.rest;

    EXPECT_EQ(split_words(" \t--panel-action\r\nstop \f id "),
              (std::vector<std::string>{"--panel-action", "stop", "id"}));
    // The literals are split because "b" is a hex digit and would otherwise be read as part of the
    // escape before it. The cut-off sequence E2 82 becomes one replacement character, not one for
    // each byte.
    EXPECT_EQ(utf8_lossy("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // Counts characters, not bytes: two of the three two-byte characters are kept, which makes
    // four bytes.
    EXPECT_EQ(first_scalars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    // The ends carry an em space, a newline and a no-break space, which trimming for ASCII alone
    // would leave in place. The space between x and y stays.
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x83 x y\n\xC2\xA0"), "x y");
    // C0 80 is an overlong form of the zero byte, which UTF-8 forbids.
    EXPECT_FALSE(valid_utf8("\xC0\x80"));
    EXPECT_TRUE(valid_utf8("H.264 \xE2\x80\xA2 ok"));
}

// No answer for "panel-state" is placed at first, so the early polls fail while the encoder query
// succeeds. This shows that the two do not depend on each other.
TEST(PanelModel, StartsWithInitialValuesAndWaitsForAGoodPoll) {
    Harness h;
    h.answer("encoders", "  H.264 hardware\n\n");
    h.start();
    // The loop has not run yet, so these are the values a fresh panel shows before any host answer
    // is handled.
    EXPECT_EQ(h.panel->encoders_label, "Checking encoders…");
    EXPECT_TRUE(h.panel->status.is_null());
    EXPECT_EQ(h.panel->tab, 0u);
    EXPECT_FALSE(h.panel->busy);
    ASSERT_TRUE(h.run_until([&] { return h.panel->encoders_label == "H.264 hardware"; }));
    // The first polls fail: the panel keeps waiting and goes on polling.
    ASSERT_TRUE(h.run_until([&] { return h.polls() >= 3; }));
    EXPECT_TRUE(h.panel->status.is_null());
    EXPECT_EQ(h.checks, 0);

    // White space around the JSON value is accepted, on both sides.
    h.answer("panel-state", std::string("\r\n\t ") + kStopped + "\n");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->status.is_null(); }));
    EXPECT_EQ(text_or(h.panel->status, "agent", ""), "Stopped");
    // The first good answer starts a network check, with Idle for no session.
    ASSERT_TRUE(h.run_until([&] { return h.panel->network_health.has_value(); }));
    EXPECT_EQ(h.lives.at(0), Live{});
    EXPECT_FALSE(h.panel->checking_network);

    // The same answer again: no redraw and no further check.
    h.run_until([&] { return h.polls() >= 6; });
    int redraws = h.redraws;
    std::size_t polls = h.polls();
    h.run_until([&] { return h.polls() >= polls + 3; });
    EXPECT_EQ(h.redraws, redraws);
    EXPECT_EQ(h.checks, 1);

    // A failing poll goes back to waiting.
    h.answer("panel-state", kStopped, 1);
    ASSERT_TRUE(h.run_until([&] { return h.panel->status.is_null(); }));
}

TEST(PanelModel, PollAnswersThatAreNotOneJsonValueCountAsNone) {
    // The host exits with 0 in each case, so the refusal comes from the text itself: nothing at
    // all, two values in a row, a repeated member name, and no JSON.
    for (const char* out : {"", "{\"agent\":\"Stopped\"} {}", "{\"a\":1,\"a\":2}", "nonsense"}) {
        Harness h;
        h.answer("panel-state", out);
        h.start();
        ASSERT_TRUE(h.run_until([&] { return h.polls() >= 2; }));
        // The second poll may only just have been logged; the extra time lets the loop handle an
        // answer that would wrongly be accepted.
        h.run_for(20ms);
        EXPECT_TRUE(h.panel->status.is_null()) << out;
    }
}

TEST(PanelModel, SessionChangesStartChecksAndOtherChangesOnlyRedraw) {
    Harness h;
    h.answer("panel-state", with_session("s1", "Connecting", R"(["Connecting",900])"));
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.panel->network_health.has_value(); }));
    EXPECT_EQ(h.lives.back(), (Live{Phase::Connecting, 900}));
    EXPECT_EQ(h.checks, 1);

    // Only the history changes: a redraw, no check.
    std::string more_history = with_session("s1", "Connecting", R"(["Connecting",900])");
    // The number 12 is the length of the text "history":[] with its quotes. The session part stays
    // the same to the byte, so a new check could only come from the history.
    more_history.replace(more_history.find(R"("history":[])"), 12, R"("history":["x"])");
    h.answer("panel-state", more_history);
    ASSERT_TRUE(h.run_until([&] { return member(h.panel->status, "history")->array()->size() == 1; }));
    // Several more polls run in this time, enough for an unwanted check to show up in the count.
    h.run_for(150ms);
    EXPECT_EQ(h.checks, 1);
    EXPECT_TRUE(h.panel->network_health.has_value());

    // The state changes: the old result goes and a new check runs with the new Live.
    h.answer("panel-state", with_session("s1", "Connected"));
    // The count rises when the check starts and the result arrives later, so both are awaited; the
    // count alone could be reached while no result is there yet.
    ASSERT_TRUE(h.run_until([&] { return h.checks == 2 && h.panel->network_health.has_value(); }));
    EXPECT_EQ(h.lives.back(), (Live{Phase::Connected, 1500}));
    EXPECT_EQ(h.panel->network_health->lines.at(0), "line for Connected");

    // "check-firewall" starts one more, also while busy.
    h.panel->busy = true;
    h.panel->run_action("check-firewall");
    EXPECT_TRUE(h.panel->checking_network);
    h.panel->run_action("check-firewall");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->checking_network; }));
    EXPECT_EQ(h.checks, 3);
}

// The first check is held back while the session changes from s1 to s2. Its result then describes
// a session that is gone, so it must be dropped and the check run again for the new one.
TEST(PanelModel, ACheckThatRanAcrossASessionChangeIsRepeated) {
    Harness h;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    // Replaces the recording callback before start(), so the harness's own count and list stay
    // empty here. The counters are atomic because the held check must not run on the test thread,
    // which has to keep the loop going.
    h.env.network_health = [&](const Live& live) {
        // The increment returns the old value, so only the first call waits and the repeated check
        // runs straight through.
        if (started++ == 0) {
            while (!release) std::this_thread::sleep_for(2ms);
        }
        return NetworkHealth{{std::string(phase_name(live.phase))}, NetworkVerdict::Unknown};
    };
    h.answer("panel-state", with_session("s1", "Connecting", R"({"phase":"Connecting"})"));
    h.start();
    ASSERT_TRUE(h.run_until([&] { return started == 1; }));
    h.answer("panel-state", with_session("s2", "Invitation open", R"({"phase":"Advertising"})"));
    // The new session has to be taken in before the first check is released; otherwise its result
    // would still match the session shown and be accepted.
    ASSERT_TRUE(h.run_until([&] { return text_or(session_of(h.panel->status), "id", "") == "s2"; }));
    release = true;
    ASSERT_TRUE(h.run_until([&] { return h.panel->network_health.has_value(); }));
    EXPECT_EQ(started, 2);
    // "Connecting" here would mean that the outdated result was shown.
    EXPECT_EQ(h.panel->network_health->lines, std::vector<std::string>{"Advertising"});
}

TEST(PanelModel, TabsOnlineAndBusy) {
    Harness h;
    h.answer("panel-state", kStopped);
    h.start();
    ASSERT_TRUE(h.run_until([&] { return !h.panel->status.is_null(); }));

    h.panel->message = "old";
    h.panel->run_action("tab:3");
    EXPECT_EQ(h.panel->tab, 3u);
    EXPECT_EQ(h.panel->message, "");
    // What follows the colon is no number, so this selects tab 0 and does not keep tab 3.
    h.panel->run_action("tab:x");
    EXPECT_EQ(h.panel->tab, 0u);
    h.panel->run_action("tab:7");
    EXPECT_EQ(h.panel->tab, 7u);

    // Check, answer "Update available: 0.19.0", then download that version.
    h.answer("check-updates", "Update available: 0.19.0\n");
    // Keeps the update check running past the 120 ms of waiting below, so the panel stays busy
    // throughout.
    h.put("check-updates.delay", "300");
    h.panel->run_action("online");
    EXPECT_EQ(h.panel->online_label, "Checking…");
    EXPECT_TRUE(h.panel->busy);
    // While busy, other actions are ignored, tabs still switch, polls are dropped.
    h.panel->run_action("input on");
    h.panel->run_action("online");
    h.panel->run_action("tab:1");
    EXPECT_EQ(h.panel->tab, 1u);
    // The new state is there for any poll to find, yet three poll intervals later the old one must
    // still be shown, because busy holds it back.
    h.answer("panel-state", with_session("s1", "Connected"));
    h.run_for(120ms);
    EXPECT_EQ(text_or(h.panel->status, "agent", ""), "Stopped");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.panel->online_label, "Update available: 0.19.0");
    // The next poll after the apply picks up the change.
    ASSERT_TRUE(h.run_until([&] { return text_or(h.panel->status, "agent", "") == "Video"; }));

    h.answer("download-update", "", 1, "  Download failed: no route\r\n");
    // The label decides what this action does: after "Update available: " it takes the rest as the
    // version and downloads it, instead of checking again.
    h.panel->run_action("online");
    EXPECT_EQ(h.panel->online_label, "Downloading…");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    // The error text is trimmed before it becomes the label: the leading spaces and the line
    // ending are gone.
    EXPECT_EQ(h.panel->online_label, "Download failed: no route");
    // The list also proves that "input on" and the second "online", both sent while busy, were
    // never run or queued for later.
    EXPECT_EQ(h.calls_except_polls(),
              (std::vector<std::string>{"check-updates", "download-update|0.19.0"}));

    // A label of exactly the prefix passes an empty version.
    h.panel->online_label = "Update available: ";
    h.answer("download-update", "Downloaded\n");
    h.panel->run_action("online");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.calls_except_polls().back(), "download-update|");
    EXPECT_EQ(h.panel->online_label, "Downloaded");
}

// Each row gives the action text, the replies to its question, the start of that question and the
// host calls expected in order. An action that asks appears with both replies, and a no must run
// nothing. "revoke" and "rotate" are the panel's own words: both send "forget" to the host, and
// "rotate" then opens the nearby window.
TEST(PanelModel, ActionTableRunsTheHostCommandLines) {
    struct Case {
        const char* action;
        std::vector<bool> answers;
        std::optional<const char*> question;  // first words of the question asked, if any
        std::vector<std::string> runs;
    } cases[] = {
        {"--panel-action stop a1", {}, std::nullopt, {"--panel-action|stop|a1"}},
        {"--panel-action disconnect s1", {}, std::nullopt, {"--panel-action|disconnect|s1"}},
        {"input off", {}, std::nullopt, {"input|off"}},
        {"metrics on", {}, std::nullopt, {"metrics|on"}},
        {"encryption hybrid", {}, std::nullopt, {"encryption|hybrid"}},
        {"encryption standard", {true}, "Use standard X25519", {"encryption|standard"}},
        {"encryption standard", {false}, "Use standard X25519", {}},
        {"--agent-video", {true}, "Start video?", {"--agent-video"}},
        {"--agent-video", {false}, "Start video?", {}},
        {"--agent", {}, std::nullopt, {"--agent"}},
        {"tray", {}, std::nullopt, {"tray"}},
        {"--nearby-window viewer", {}, std::nullopt, {"--nearby-window|viewer"}},
        {"revoke abc", {true}, "Revoke this viewer?", {"--panel-action|forget|abc"}},
        {"revoke abc", {false}, "Revoke this viewer?", {}},
        {"rotate abc", {true}, "Revoke the saved viewer now", {"--panel-action|forget|abc", "--nearby-window"}},
        {"rotate abc", {false}, "Revoke the saved viewer now", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // A new harness for each row starts with an empty call log and no recorded questions, so
        // rows cannot affect one another.
        Harness h(c.answers);
        h.answer("panel-state", kStopped);
        h.start();
        ASSERT_TRUE(h.run_until([&] { return !h.panel->status.is_null(); }));
        h.panel->run_action(c.action);
        // The question is asked inside run_action itself, so it can be checked before the loop
        // runs again.
        if (c.question) {
            ASSERT_EQ(h.questions.size(), 1u);
            // A search that may only match at position 0 tests whether the text starts with the
            // expected words.
            EXPECT_EQ(h.questions[0].rfind(*c.question, 0), 0u) << h.questions[0];
        } else {
            EXPECT_TRUE(h.questions.empty());
        }
        if (c.runs.empty()) {
            EXPECT_FALSE(h.panel->busy);
            // A call started in spite of the refusal would need a moment to reach the log, so the
            // check waits before expecting it empty.
            h.run_for(100ms);
            EXPECT_TRUE(h.calls_except_polls().empty());
            continue;
        }
        EXPECT_TRUE(h.panel->busy);
        // The number of calls is awaited as well as the end of busy, so that a command which logs
        // itself late is not missed. The exact comparison afterwards catches any extra one.
        ASSERT_TRUE(h.run_until([&] { return !h.panel->busy && h.calls_except_polls().size() >= c.runs.size(); }));
        EXPECT_EQ(h.calls_except_polls(), c.runs);
        EXPECT_EQ(h.panel->message, "");
    }
}

TEST(PanelModel, FailedActionsShowTheStartOfStandardError) {
    Harness h;
    h.answer("panel-state", kStopped);
    h.start();
    ASSERT_TRUE(h.run_until([&] { return !h.panel->status.is_null(); }));

    // 200 two-byte characters: the message keeps the first 180 characters, not bytes.
    std::string err;
    // Each character takes two bytes, so the text has 400 bytes, and the first 180 characters end
    // at byte 360. A limit counted in bytes would leave only 90 characters.
    for (int i = 0; i < 200; ++i) err += "\xC3\xA9";
    h.answer("panel-action", "ignored", 1, err);
    h.panel->run_action("--panel-action stop a1");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.panel->message, err.substr(0, 360));

    // Rotating when forgetting fails shows the error and opens no window.
    h.answer("panel-action", "", 1, "Error: Pairing changed. Refresh the panel.\n");
    // Switching tabs clears the message of the failure before, so the text checked below must come
    // from the new one.
    h.panel->run_action("tab:1");
    h.panel->run_action("--panel-action forget x");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    // The newline at the end is kept: action messages are cut to length but not trimmed, unlike
    // the online label.
    EXPECT_EQ(h.panel->message, "Error: Pairing changed. Refresh the panel.\n");

    // Exit 0 is success whatever was printed; a re-read failing empties the status.
    h.answer("input", "", 0, "warning");
    // After an action the panel reads the state again. With this answer in place that read fails,
    // which empties the status although the action itself succeeded.
    h.answer("panel-state", "", 1);
    h.panel->run_action("input on");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.panel->message, "");
    EXPECT_TRUE(h.panel->status.is_null());

    // An empty standard error gives an empty message.
    h.answer("panel-state", kStopped);
    h.answer("copy", "", 3, "");
    // The old text is set by hand to show that a failure without error output overwrites the
    // message and does not leave it standing.
    h.panel->message = "x";
    h.panel->run_action("copy on");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.panel->message, "");
}

// The question is answered with yes, so the only thing that can keep the window from opening is
// the failed first call. The single entry in the log shows that the second was not started.
TEST(PanelModel, RotateStopsWhenForgettingFails) {
    Harness h({true});
    h.answer("panel-state", kStopped);
    h.answer("panel-action", "", 1, "Error: No pairing to remove");
    h.start();
    ASSERT_TRUE(h.run_until([&] { return !h.panel->status.is_null(); }));
    h.panel->run_action("rotate abc");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.panel->message, "Error: No pairing to remove");
    EXPECT_EQ(h.calls_except_polls(), std::vector<std::string>{"--panel-action|forget|abc"});
}

// The path is found but no program is there, so starting fails and there is no exit code or error
// output to show. The wording may depend on the system, so only its presence is checked. The
// encoder label ends up empty instead of staying at "Checking encoders…".
TEST(PanelModel, MissingHostShowsTheStartError) {
    Harness h;
    h.env.host = [] { return Result<std::string>(test::test_program_path("tx-no-such-program")); };
    h.start();
    h.panel->run_action("input on");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_FALSE(h.panel->message.empty());
    EXPECT_TRUE(h.panel->status.is_null());
    ASSERT_TRUE(h.run_until([&] { return h.panel->encoders_label.empty(); }));
}

TEST(PanelModel, MaintenanceNeedsAStoppedHost) {
    // The two replies are for the second uninstall and the disc update. The first uninstall is
    // refused before any question and uses none.
    Harness h({true, true});
    h.answer("panel-state", with_session("s1", "Connected"));
    h.start();
    ASSERT_TRUE(h.run_until([&] { return !h.panel->status.is_null(); }));
    h.panel->run_action("uninstall");
    EXPECT_EQ(h.panel->message, "Disconnect and stop the agent on Overview before continuing.");
    EXPECT_TRUE(h.questions.empty());

    h.answer("panel-state", kStopped);
    ASSERT_TRUE(h.run_until([&] { return text_or(h.panel->status, "agent", "") == "Stopped"; }));
    // No verified disc: "disc-update" does nothing.
    h.panel->run_action("disc-update");
    EXPECT_TRUE(h.questions.empty());
    EXPECT_FALSE(h.panel->busy);

    // The host changes between the click and the job: the job refuses.
    h.answer("panel-state", with_session("s1", "Connected"));
    // The loop has not run since the answer changed, so the panel still holds the stopped status
    // and lets the click through. The job then reads the state again and finds the session. The
    // two refusals have different texts, which shows which check spoke.
    h.panel->run_action("uninstall");
    ASSERT_EQ(h.questions.size(), 1u);
    EXPECT_EQ(h.questions[0].rfind("Uninstall Quenmark Helper for this account?", 0), 0u);
    EXPECT_EQ(h.panel->message, "Preparing maintenance…");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.panel->message, "End active sessions and stop the agent on Overview first.");
    EXPECT_TRUE(h.maintenance.empty());

    // A verified newer disc: confirmed with its version; the script start quits the panel.
    ASSERT_TRUE(h.run_until([&] { return has_session(h.panel->status); }));
    h.answer("panel-state", kStopped);
    ASSERT_TRUE(h.run_until([&] { return text_or(h.panel->status, "agent", "") == "Stopped"; }));
    h.set_disc(DiscVerified{"/media/cd/Support", {}, {0, 19, 0}});
    // The disc is picked up by its own timer, and "disc-update" does nothing until the panel holds
    // a verified one.
    ASSERT_TRUE(h.run_until([&] { return std::holds_alternative<DiscVerified>(h.panel->disc_release); }));
    h.panel->run_action("disc-update");
    ASSERT_EQ(h.questions.size(), 2u);
    EXPECT_EQ(h.questions[1], "Update Quenmark Helper to v0.19.0? The panel will reopen. Saved settings will be kept.");
    ASSERT_TRUE(h.run_until([&] { return h.quit; }));
    ASSERT_EQ(h.maintenance.size(), 1u);
    EXPECT_EQ(h.maintenance[0]->version, (ReleaseVersion{0, 19, 0}));
    // Busy is not lifted after a successful start, so no further action can begin while the panel
    // is closing.
    EXPECT_TRUE(h.panel->busy);
}

TEST(PanelModel, FailedMaintenanceShowsItsText) {
    Harness h({true});
    h.answer("panel-state", kStopped);
    h.maintenance_answer = "Missing maintenance files. Open Install.cmd on the installer disc.";
    h.start();
    ASSERT_TRUE(h.run_until([&] { return !h.panel->status.is_null(); }));
    h.panel->run_action("uninstall");
    ASSERT_TRUE(h.run_until([&] { return !h.panel->busy; }));
    EXPECT_EQ(h.panel->message, "Missing maintenance files. Open Install.cmd on the installer disc.");
    // Only a successful start may close the panel; on failure it stays open and usable, with busy
    // lifted.
    EXPECT_FALSE(h.quit);
    ASSERT_EQ(h.maintenance.size(), 1u);
    EXPECT_FALSE(h.maintenance[0].has_value());
}

TEST(PanelModel, DiscResultsRedrawOnlyWhenChanged) {
    Harness h;
    h.start();
    h.set_disc(DiscUnverified{});
    ASSERT_TRUE(h.run_until([&] { return std::holds_alternative<DiscUnverified>(h.panel->disc_release); }));
    // The paths differ as text but name the same folder, so a trailing or doubled slash does not
    // count as a change. In the next line a step in the last version number does.
    EXPECT_TRUE(same_release(DiscVerified{"/a/b/", {}, {0, 19, 0}}, DiscVerified{"/a//b", {}, {0, 19, 0}}));
    EXPECT_FALSE(same_release(DiscVerified{"/a/b", {}, {0, 19, 0}}, DiscVerified{"/a/b", {}, {0, 19, 1}}));
    EXPECT_FALSE(same_release(DiscNone{}, DiscUnverified{}));
}

TEST(PanelModel, AReleasedViewIgnoresLateResults) {
    Harness h;
    h.answer("panel-state", kStopped);
    h.put("panel-state.delay", "200");
    h.start();
    std::weak_ptr<Panel> weak = h.panel;
    h.panel.reset();
    // Expires at once, although a poll is still under way: neither the running job nor the timers
    // may keep the panel alive.
    EXPECT_TRUE(weak.expired());
    // Ten poll intervals pass, time for the delayed answer to arrive and for a timer left running
    // to start another poll. The count of 1 shows that none did.
    h.run_for(400ms);
    EXPECT_EQ(h.polls(), 1u);
}

}  // namespace
}  // namespace tarnvex::panel
