// The desktop agent, its stream clients and the clipboard link, run as a viewer's login would
// run them. The clipboard is the X CLIPBOARD selection of the test display.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "platform/env.h"
#include "platform/local_socket.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::HostClient;
using test::run_host;

// The hello lines are compared byte for byte, so key order and spacing count. The expected os is
// "windows" in this Linux run too.
const std::string kHelloOff =
    "{\"op\":\"hello\",\"version\":1,\"release\":\"0.18.2\",\"os\":\"windows\",\"wake\":false,\"files\":false,"
    "\"read\":false,\"write\":false,\"primary\":false}\n";
// The flags are seen from the viewer: "copy on" lets it read the host's clipboard, which sets
// "read" alone.
const std::string kHelloCopyOnly =
    "{\"op\":\"hello\",\"version\":1,\"release\":\"0.18.2\",\"os\":\"windows\",\"wake\":false,\"files\":false,"
    "\"read\":true,\"write\":false,\"primary\":false}\n";
const std::string kHelloBoth =
    "{\"op\":\"hello\",\"version\":1,\"release\":\"0.18.2\",\"os\":\"windows\",\"wake\":false,\"files\":false,"
    "\"read\":true,\"write\":true,\"primary\":false}\n";
const std::string kError = "{\"op\":\"error\"}\n";
const std::string kPong = "{\"op\":\"pong\"}\n";

// An X program run to its end.
Captured run_tool(std::string program, std::vector<std::string> args, std::string_view input = {}) {
    SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    auto r = run_captured(o, input, 10s);
    EXPECT_TRUE(r.has_value()) << "cannot run " << o.program;
    // A tool that could not run has already failed the test; the empty result lets the caller go
    // on to its own checks.
    return r ? *r : Captured{};
}

// xclip owning the CLIPBOARD selection in the foreground until the object goes.
class ClipboardOwner {
public:
    // target is the X type under which the text is offered. Another type than the default lets a
    // test offer content that carries a marker.
    ClipboardOwner(std::string_view text, std::string target = "UTF8_STRING") {
        SpawnOptions o;
        o.program = "/usr/bin/xclip";
        // Without -quiet, xclip would go to the background in a child process, and killing
        // process_ would leave the selection owned.
        o.args = {"-i", "-quiet", "-selection", "clipboard", "-t", target};
        o.in = Stdio::Pipe;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto p = spawn_process(o);
        EXPECT_TRUE(p.has_value());
        if (!p) return;
        process_ = std::move(*p);
        EXPECT_TRUE(process_.stdin_pipe.write_all(text).has_value());
        // xclip reads its input to the end before it takes the selection, so the pipe must be
        // closed before the loop below.
        process_.stdin_pipe.close();
        // It owns the selection once it answers with its own text.
        for (int i = 0; i < 100; ++i) {
            // Asks with the same target, as the owner answers only for the type it offers. There
            // are 100 tries with 20 ms between them, so at least two seconds pass before giving
            // up.
            if (run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", target}).out == text) return;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "xclip did not take the clipboard";
    }
    ~ClipboardOwner() {
        // Nothing to end if the start failed in the constructor.
        if (!process_.valid()) return;
        (void)process_.kill();
        (void)process_.wait();
    }

private:
    Process process_;
};

class Agent : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!get_env("DISPLAY")) GTEST_SKIP() << "needs an X display";
    }
    // Path of an entry in the host's state folder, or of the folder itself when name is empty.
    std::string state(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), ".tarnvex");
        return name.empty() ? dir : join_path(dir, name);
    }
    Captured host(std::vector<std::string> args, std::string_view input = {}) {
        return run_host(home_.path(), std::move(args), input);
    }
    // A raw connection to the agent that has sent its service byte.
    LocalStream open_service(std::uint8_t service) {
        auto s = connect_local(state("desktop.sock"));
        EXPECT_TRUE(s.has_value()) << (s ? "" : flatten(s.error()));
        if (!s) return {};
        std::byte b{service};
        EXPECT_TRUE(s->write_all(std::span(&b, 1)).has_value());
        // With a time limit, an agent that stays silent fails the test instead of hanging it.
        EXPECT_TRUE(s->set_read_timeout(5s).has_value());
        return std::move(*s);
    }
    // Reads one byte at a time, so nothing after the line end is taken from the next call. If the
    // stream ends or fails, the partial line is returned and the caller's comparison fails.
    static std::string read_line(const LocalStream& s) {
        std::string line;
        char c = 0;
        while (line.empty() || line.back() != '\n') {
            auto n = s.read(std::as_writable_bytes(std::span(&c, 1)));
            if (!n || *n == 0) break;
            line += c;
        }
        return line;
    }
    // True when the agent closes the stream without sending anything.
    static bool closed_without_data(const LocalStream& s) {
        std::byte b;
        auto n = s.read(std::span(&b, 1));
        // Zero bytes mean the other side closed the stream; a failed read or a received byte gives
        // false.
        return n && *n == 0;
    }
    // Each test gets its own home, so flags and sockets do not carry over. As a fixture member it
    // outlives the agents that the test bodies hold as locals.
    test::TempDir home_;
};

TEST_F(Agent, StartsHoldsItsLockAndRefusesASecondAgent) {
    for (std::string mode : {"--agent", "--agent-video"}) {
        SCOPED_TRACE(mode);
        bool video = mode == "--agent-video";
        AgentProcess agent(home_.path(), mode);
        ASSERT_TRUE(agent.ready()) << agent.start_output();
        EXPECT_EQ(agent.start_output(), std::string("Quenmark Helper 0.18.2 ready (video enabled: ") +
                                            (video ? "true" : "false") + "). Press Ctrl+C to stop.\n");
        auto mode_file = test::read_text_file(state("agent-mode"));
        ASSERT_TRUE(mode_file);
        // regex_match covers the whole text, so the file must hold the 32 digit id, one space and
        // the mode word, with no line end.
        EXPECT_TRUE(std::regex_match(*mode_file, std::regex(video ? "[0-9a-f]{32} Video" : "[0-9a-f]{32} Clipboard")))
            << *mode_file;
        EXPECT_EQ(test::count_temporary_files(state()), 0);

        auto status = host({"status"});
        EXPECT_NE(status.out.find("\nDesktop agent    Running\n"), std::string::npos) << status.out;

        auto second = host({"--agent"});
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.err, "Error: another desktop agent is running\n");
        // The first agent still answers on its socket.
        auto query = host({"--desktop-status"}, "check\n");
        // An agent without video is reported as waiting even though it runs; the query is about
        // the screen, not the process.
        EXPECT_EQ(query.out, video ? "windows-ready\n" : "windows-waiting\n");
        // The next round uses the same home, so this agent has to be gone before another can take
        // the lock.
        agent.kill();
    }
}

TEST_F(Agent, StopRequestEndsOnlyTheNamedAgent) {
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    // The file reads like "<id> Clipboard", and the id is its first 32 characters.
    std::string id = test::read_text_file(state("agent-mode"))->substr(0, 32);
    // A trailing line end is not this agent's id.
    test::write_text_file(state("stop-agent"), id + "\n");
    auto still = agent.process().wait_for(3s);
    ASSERT_TRUE(still.has_value());
    // The outer value tells whether waiting worked, the inner one whether the agent exited. Empty
    // after three seconds means it still runs.
    EXPECT_FALSE(*still) << "the agent stopped on a near match";
    test::write_text_file(state("stop-agent"), id);
    auto done = agent.process().wait_for(5s);
    ASSERT_TRUE(done && *done);
    // The request leads to an orderly exit with code 0, not to a kill.
    EXPECT_EQ(**done, 0);
    auto status = host({"status"});
    EXPECT_NE(status.out.find("\nDesktop agent    Stopped\n"), std::string::npos) << status.out;
}

TEST_F(Agent, KilledAgentIsReplacedAndItsSocketRemoved) {
    {
        AgentProcess first(home_.path(), "--agent-video");
        ASSERT_TRUE(first.ready());
        ::kill(static_cast<pid_t>(first.process().pid()), SIGKILL);
        first.kill();
    }
    // SIGKILL leaves no time for cleaning up. The old socket must still be there, or the second
    // start would not show that a stale one is replaced.
    ASSERT_TRUE(test::path_exists(state("desktop.sock")));
    AgentProcess second(home_.path(), "--agent-video");
    ASSERT_TRUE(second.ready()) << second.start_output();
    EXPECT_EQ(host({"--desktop-status"}, "check\n").out, "windows-ready\n");
}

TEST_F(Agent, UnexpectedEntryAtTheSocketPathStopsTheStart) {
    ASSERT_EQ(host({"status"}).exit_code, 0);
    test::make_dir(state("desktop.sock"));
    auto r = host({"--agent"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: unexpected file at desktop socket path\n");
}

TEST_F(Agent, DesktopStatusQueries) {
    // No agent: every query waits.
    auto none = host({"--desktop-status"}, "check\ncheck\r\n");
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "windows-waiting\nwindows-waiting\n");
    AgentProcess agent(home_.path(), "--agent-video");
    ASSERT_TRUE(agent.ready());
    auto three = host({"--desktop-status"}, "check\ncheck\r\ncheck\n");
    EXPECT_EQ(three.exit_code, 0);
    EXPECT_EQ(three.out, "windows-ready\nwindows-ready\nwindows-ready\n");
    // Input that ends at once is no error and gets no answer.
    EXPECT_EQ(host({"--desktop-status"}, "").out, "");
    // Wrong case, a trailing space, a missing line end and a line that is too long. Each follows a
    // valid query, so the output also shows that earlier answers are kept when a later line is
    // refused.
    for (std::string bad : std::vector<std::string>{"CHECK\n", "check \n", "check", std::string(16, 'c') + "\n"}) {
        SCOPED_TRACE(bad);
        auto r = host({"--desktop-status"}, "check\n" + bad);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "windows-ready\n");
        EXPECT_EQ(r.err, "Error: invalid desktop query\n");
    }
}

TEST_F(Agent, DesktopStatusWaitsForAnAgentThatDoesNotAnswer) {
    // The home is new, so this command is what creates the state folder in which the listener is
    // bound.
    ASSERT_EQ(host({"status"}).exit_code, 0);
    // The listener never accepts. The client can still connect, because the system queues the
    // connection, but no answer comes.
    auto silent = LocalListener::bind(state("desktop.sock"));
    ASSERT_TRUE(silent.has_value());
    auto start = std::chrono::steady_clock::now();
    auto r = host({"--desktop-status"}, "check\n");
    EXPECT_EQ(r.out, "windows-waiting\n");
    // The client has to wait for an answer for about two seconds; a quick "waiting" would mean it
    // gave up on a slow agent.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST_F(Agent, StdioHelloAndClipboardBothWays) {
    // The selection belongs to the whole display, not to this test's home, so the lock is held
    // until the test ends.
    test::ClipboardTestLock turn;
    ASSERT_EQ(host({"copy", "on"}).exit_code, 0);
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    auto hello = host({"--stdio"}, "");
    EXPECT_EQ(hello.exit_code, 0);
    EXPECT_EQ(hello.out, kHelloCopyOnly);

    // Switched while the agent runs; the next link's hello must show it without a restart.
    ASSERT_EQ(host({"paste", "on"}).exit_code, 0);
    {
        HostClient link(home_.path(), {"--stdio"});
        EXPECT_EQ(link.read_line(), kHelloBoth);
        // Keys in another order and a "\r\n" line end are accepted. The literal is split after
        // \x9f because the following "e" would be read as one more hex digit.
        link.send("{\"text\":\"Gr\xc3\xbc\xc3\x9f" "e aus dem Link\",\"op\":\"set\"}\r\n");
        EXPECT_EQ(link.read_line(), "{\"op\":\"ok\"}\n");
        auto shown = run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard"});
        EXPECT_EQ(shown.out, "Gr\xc3\xbc\xc3\x9f" "e aus dem Link");

        // Takes the selection away from the agent, so the next "get" has to fetch text from
        // another program.
        ClipboardOwner owner("line one\n\"quoted\"\ttab");
        link.send("{\"op\":\"get\"}\n");
        // The line break, quotes and tab come back as JSON escapes, which keeps the answer on one
        // line.
        EXPECT_EQ(link.read_line(), "{\"op\":\"content\",\"text\":\"line one\\n\\\"quoted\\\"\\ttab\"}\n");
        link.send("{\"op\":\"ping\"}\n");
        EXPECT_EQ(link.read_line(), kPong);
        link.close_input();
        EXPECT_EQ(link.wait(), 0);
    }
    // A clipboard owner that marks its content as excluded is never read.
    ClipboardOwner marked("secret", "ExcludeClipboardContentFromMonitorProcessing");
    auto concealed = host({"--stdio"}, "{\"op\":\"get\"}\n");
    // Reading is allowed here, as the hello shows, so the error comes from the marker alone.
    EXPECT_EQ(concealed.out, kHelloBoth + kError);
}

TEST_F(Agent, RefusedRequestsWhileFlagsAreOff) {
    test::ClipboardTestLock turn;
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    ClipboardOwner owner("not for you");
    // Nine requests. "get" and "set" are refused by the flags and the first ping is answered. The
    // next five fail: an extra key, wrong case, an array, a bare string and a number as text. The
    // last ping shows that the link survives all of them.
    auto r = host({"--stdio"}, "{\"op\":\"get\"}\n{\"op\":\"set\",\"text\":\"x\"}\n{\"op\":\"ping\"}\n"
                               "{\"op\":\"ping\",\"x\":1}\n{\"op\":\"PING\"}\n[]\n\"ping\"\n{\"op\":\"set\",\"text\":5}\n"
                               "{\"op\":\"ping\"}\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kHelloOff + kError + kError + kPong + kError + kError + kError + kError + kError + kPong);
    // The refused "set" must not have touched the selection.
    EXPECT_EQ(run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard"}).out, "not for you");
}

TEST_F(Agent, ChangedPermissionRefusesTheRestOfTheLink) {
    ASSERT_EQ(host({"clipboard", "on"}).exit_code, 0);
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    HostClient link(home_.path(), {"--stdio"});
    EXPECT_EQ(link.read_line(), kHelloBoth);
    link.send("{\"op\":\"ping\"}\n");
    EXPECT_EQ(link.read_line(), kPong);
    // Receiving files has nothing to do with a ping, yet changing that flag is enough to make the
    // open link refuse it.
    ASSERT_EQ(host({"files", "on"}).exit_code, 0);
    link.send("{\"op\":\"ping\"}\n");
    EXPECT_EQ(link.read_line(), kError);
    // A new link gets a new hello and works again.
    auto fresh = host({"--stdio"}, "{\"op\":\"ping\"}\n");
    // The new hello is cut off up to its line end, since its flags differ after the change; just
    // the answer is compared.
    EXPECT_EQ(fresh.out.substr(fresh.out.find('\n') + 1), kPong);
}

TEST_F(Agent, LineLimits) {
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    // A line of exactly the limit, "\n" included, is read.
    std::string longest = "{\"op\":\"ping\"}" + std::string(524288 - 14, ' ') + "\n";
    auto ok = open_service(0);
    EXPECT_EQ(read_line(ok), kHelloOff);
    // The request takes 13 bytes and the line end one, so 524274 spaces bring the line to 524288
    // bytes.
    ASSERT_TRUE(ok.write_all(longest).has_value());
    EXPECT_EQ(read_line(ok), kPong);

    // One byte more without a line end: "error", then the link ends.
    auto over = open_service(0);
    EXPECT_EQ(read_line(over), kHelloOff);
    // The agent must answer without waiting for a line end that may never come.
    ASSERT_TRUE(over.write_all(std::string(524289, ' ')).has_value());
    EXPECT_EQ(read_line(over), kError);
    EXPECT_TRUE(closed_without_data(over));

    // A viewer that ends in the middle of a line.
    auto cut = host({"--stdio"}, "{\"op\":\"ping\"}\n{\"op\":");
    // The complete request is answered first; the unfinished one gets an error instead of being
    // dropped silently.
    EXPECT_EQ(cut.out, kHelloOff + kPong + kError);
}

TEST_F(Agent, RefusedServicesCloseAndClientsSayTheyGotNothing) {
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    // Service 0 is the clipboard link, which works without video, so it is not in the list.
    for (std::uint8_t service : {1, 2, 3, 4, 5, 7, 8, 255}) {
        SCOPED_TRACE(int(service));
        auto s = open_service(service);
        EXPECT_TRUE(closed_without_data(s));
    }
    for (std::string mode : {"--video", "--video-h264-eco", "--input"}) {
        SCOPED_TRACE(mode);
        auto r = host({mode});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // The agent closes a refused service without a reason, so the client can report no more
        // than that nothing arrived.
        EXPECT_EQ(r.err, "Error: the desktop agent gave nothing\n");
    }
}

TEST_F(Agent, ViewerThatVanishesWhileAnsweredLeavesTheAgentRunning) {
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    for (int i = 0; i < 3; ++i) {
        auto link = open_service(0);
        std::string many;
        // 2000 requests call for 2000 answers, and the link is closed without reading even the
        // hello. The agent is thus likely to write to a closed connection, which must end that
        // link and not the process.
        for (int j = 0; j < 2000; ++j) many += "{\"op\":\"ping\"}\n";
        ASSERT_TRUE(link.write_all(many).has_value());
        link.close();
    }
    // Gives the agent time to run into the closed links before it is checked.
    std::this_thread::sleep_for(300ms);
    auto alive = agent.process().try_wait();
    ASSERT_TRUE(alive.has_value());
    EXPECT_FALSE(*alive);
    EXPECT_EQ(host({"--stdio"}, "{\"op\":\"ping\"}\n").out, kHelloOff + kPong);
}

TEST_F(Agent, NinthConnectionIsClosedAtOnce) {
    AgentProcess agent(home_.path(), "--agent");
    ASSERT_TRUE(agent.ready());
    std::vector<LocalStream> links;
    for (int i = 0; i < 8; ++i) {
        links.push_back(open_service(0));
        // Reading the hello proves that this connection is being served before the next one is
        // opened.
        EXPECT_EQ(read_line(links.back()), kHelloOff) << i;
    }
    // Sends no service byte: the agent has to refuse on the count of connections alone.
    auto ninth = connect_local(state("desktop.sock"));
    ASSERT_TRUE(ninth.has_value());
    ASSERT_TRUE(ninth->set_read_timeout(5s).has_value());
    EXPECT_TRUE(closed_without_data(*ninth));
    // The refusal must not disturb the eight links already open.
    for (auto& link : links) {
        ASSERT_TRUE(link.write_all("{\"op\":\"ping\"}\n").has_value());
        EXPECT_EQ(read_line(link), kPong);
    }
    // Once one is gone, a new connection is served again.
    links.pop_back();
    // Closing is noticed by the agent a little later, and until then the place still counts as
    // taken.
    std::this_thread::sleep_for(200ms);
    auto again = open_service(0);
    EXPECT_EQ(read_line(again), kHelloOff);
}

}  // namespace
}  // namespace tarnvex
