// Video streams through the desktop agent, as a viewer's login runs them: with the encoder worker
// beside the host; and from a copy of the host alone in a folder (no worker), --video through the
// in-process encoder and the FFmpeg options through a wrapper that swaps the Windows capture
// device and GPU encoders for x11grab and libx264/libx265.
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/env.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;

// A stream client with its output collected for a while.
struct ClientRun {
    // Standard output is raw video with zero bytes in it, so it is appended by length and never
    // handled as a C string.
    std::string out, err;
    std::optional<int> exit_code;  // none when it was still running and was stopped
};

// Reads both pipes together, since a client blocked on a full one would stall the other. A healthy
// stream does not end by itself: reaching the time limit is its normal end, after which the client
// is killed and reaped. A client that closes both pipes earlier returns sooner, with its exit
// code.
ClientRun run_client(const std::string& home, const std::string& option, std::chrono::milliseconds how_long) {
    SpawnOptions o;
    o.program = test::program_path("tarnvex-host");
    o.args = {option};
    o.env = test::profile_env(home);
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    ClientRun run;
    auto p = spawn_process(o);
    if (!p) {
        ADD_FAILURE() << "cannot start the client";
        return run;
    }
    auto end = std::chrono::steady_clock::now() + how_long;
    std::vector<std::byte> buf(65536);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{p->stdout_pipe.get(), POLLIN, 0}, {p->stderr_pipe.get(), POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The lower bound matters when the deadline passes between the loop check and this line: a
        // negative timeout would make poll wait without end. With -3 ms left it waits 1 ms, and
        // the loop condition then stops.
        if (::poll(fds, 2, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN. It still has to be read, because
            // the read returning nothing is what marks it closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            auto& pipe = i == 0 ? p->stdout_pipe : p->stderr_pipe;
            auto n = pipe.read(buf);
            // A failed read counts as the end of that pipe, just like zero bytes.
            if (!n || *n == 0) {
                (i == 0 ? out_open : err_open) = false;
                fds[i].fd = -1;
                continue;
            }
            (i == 0 ? run.out : run.err).append(reinterpret_cast<const char*>(buf.data()), *n);
        }
    }
    // Closed pipes mean that the client is ending, not that it has ended, so it gets 5 s to
    // deliver its code. If the time limit stopped the loop instead, exit_code stays empty.
    if (!out_open && !err_open) {
        auto code = p->wait_for(5s);
        if (code && *code) run.exit_code = **code;
    }
    (void)p->kill();
    (void)p->wait();
    return run;
}

// An agent started from the given program, killed when the object goes.
class Agent {
public:
    // Returns once the agent has printed its ready line, or after 10 s. A failed start leaves the
    // process invalid and the text empty, so tests must assert ready() before they use the agent.
    Agent(const std::string& program, const std::string& home,
          std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {}) {
        SpawnOptions o;
        o.program = program;
        o.args = {"--agent-video"};
        o.env = test::profile_env(home);
        for (auto& e : extra_env) o.env.push_back(std::move(e));
        o.in = Stdio::Null;
        o.out = Stdio::Null;
        // Kept as a pipe after the start too: a test reads the agent's later messages from it.
        o.err = Stdio::Pipe;
        auto p = spawn_process(o);
        if (!p) return;
        process_ = std::move(*p);
        start_output_ = test::read_until(process_.stderr_pipe.get(), "Press Ctrl+C to stop.\n", 10s);
    }
    ~Agent() {
        if (!process_.valid()) return;
        (void)process_.kill();
        (void)process_.wait();
    }
    // False as well when the agent ended early or was too slow, because the text collected by then
    // lacks this ending.
    bool ready() const { return start_output_.ends_with("Press Ctrl+C to stop.\n"); }
    const std::string& start_output() const { return start_output_; }
    Process& process() { return process_; }

private:
    Process process_;
    std::string start_output_;
};

// With "-v error" only the requested values reach standard output. If ffprobe cannot be run, the
// failure is recorded and an empty result returned, so the callers' checks fail on missing text.
Captured ffprobe(const std::string& file, std::vector<std::string> what) {
    SpawnOptions o;
    o.program = "/usr/bin/ffprobe";
    o.args = {"-v", "error"};
    o.args.insert(o.args.end(), what.begin(), what.end());
    o.args.push_back(file);
    auto r = run_captured(o, {}, 30s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Captured{};
}

// The needle is a string_view with its own length, so byte patterns that contain zeros are
// searched in full.
std::size_t count(const std::string& hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

class VideoStream : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so no test here starts an agent
    // without a display.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    }
    // The script gets a shell line and execute permission, as it is started directly like the
    // program it replaces.
    std::string write_script(std::string_view name, const std::string& body) {
        std::string path = home_.file(name);
        test::write_text_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string state_file(std::string_view name) const {
        return join_path(join_path(home_.path(), ".tarnvex"), name);
    }
    // A copy of tarnvex-host in a folder of its own, with no worker beside it.
    std::string lone_host() {
        // Call this once per test: copy_file fails when the copy already exists.
        std::string dir = home_.file("bin");
        test::make_dir(dir);
        std::string copy = join_path(dir, "tarnvex-host");
        std::filesystem::copy_file(test::program_path("tarnvex-host"), copy);
        ::chmod(copy.c_str(), 0755);
        return copy;
    }
    test::TempDir home_;
};

TEST_F(VideoStream, InProcessEncoderThroughTheAgent) {
    Agent agent(lone_host(), home_.path());
    ASSERT_TRUE(agent.ready()) << agent.start_output();
    // While the stream runs: status says so, and a second video client is refused.
    std::optional<ClientRun> second;
    std::string status;
    // The checks start 1.2 s into a 3 s stream, so both the status call and the second client meet
    // it while it runs. No fatal assertion may stand between here and the join: leaving the
    // function with a joinable thread ends the whole test program.
    std::thread side([&] {
        std::this_thread::sleep_for(1200ms);
        status = test::strip_cr(test::run_host(home_.path(), {"status"}).out);
        second = run_client(home_.path(), "--video", 3s);
    });
    ClientRun run = run_client(home_.path(), "--video", 3s);
    side.join();
    ASSERT_FALSE(run.out.empty()) << run.err;
    EXPECT_NE(status.find("Screen sharing"), std::string::npos) << status;
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->out.empty());
    // An exit code is present only because the refused client ended by itself; one that had been
    // served would have been stopped without a code.
    EXPECT_EQ(second->exit_code, 1);
    // No encoder child on this path, so no record.
    EXPECT_FALSE(test::path_exists(state_file("video-worker.json")));

    const std::string file = home_.file("out.h264");
    test::write_text_file(file, run.out);
    auto stream = ffprobe(file, {"-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1"});
    // Empty ffprobe output becomes 0 here and then fails the lower bound.
    const int frames = std::atoi(
        ffprobe(file, {"-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1"})
            .out.c_str());
    EXPECT_NE(stream.out.find("codec_name=h264"), std::string::npos) << stream.out;
    EXPECT_NE(stream.out.find("width=1280\nheight=800"), std::string::npos) << stream.out;
    // About 24 frames a second for some 3 s (less on a busy machine); one delimiter before each.
    EXPECT_GE(frames, 30);
    // The explicit length is needed because the literal starts with zero bytes; taken as a C
    // string it would be empty.
    const std::size_t delimiters = count(run.out, std::string("\0\0\0\1\x09\x30", 6));
    EXPECT_GE(delimiters, static_cast<std::size_t>(frames));
    // The stream is cut off at an arbitrary point, so a last delimiter may arrive without a
    // decodable frame after it: 60 frames allow 60 or 61 delimiters.
    EXPECT_LE(delimiters, static_cast<std::size_t>(frames) + 1);
    // Key frames at 0, 24, 48, ...
    auto keys = ffprobe(file, {"-show_entries", "frame=key_frame", "-of", "csv=p=0"}).out;
    std::istringstream lines(keys);
    std::vector<int> key_at;
    int index = 0;
    // There is one line per frame, so the line index is the frame number. A stream of 30 frames
    // has key frames at 0 and 24, just enough for the two required below.
    for (std::string line; std::getline(lines, line); ++index)
        if (line.starts_with("1")) key_at.push_back(index);
    ASSERT_GE(key_at.size(), 2u);
    for (std::size_t i = 0; i < key_at.size(); ++i) EXPECT_EQ(key_at[i], static_cast<int>(24 * i));
}

TEST_F(VideoStream, FfmpegOptionsThroughAWrapper) {
    // The wrapper exec's FFmpeg, so the agent's kill reaches FFmpeg itself.
    const std::string wrapper = write_script("ffmpeg-wrapper",
                                             "n=$#\n"
                                             "for a do\n"
                                             "  case \"$a\" in\n"
                                             "    gdigrab) a=x11grab;;\n"
                                             "    desktop) a=\"$DISPLAY\";;\n"
                                             "    h264_nvenc) a=libx264;;\n"
                                             "    hevc_nvenc) a=libx265;;\n"
                                             "    ull) a=zerolatency;;\n"
                                             "    nv12) a=yuv420p;;\n"
                                             "  esac\n"
                                             "  set -- \"$@\" \"$a\"\n"
                                             "done\n"
                                             "shift $n\n"
                                             "exec ffmpeg \"$@\"\n");
    // The variable goes to the agent and not to the client, because the agent is the one that
    // starts FFmpeg.
    Agent agent(lone_host(), home_.path(), {{"TARNVEX_FFMPEG", wrapper}});
    ASSERT_TRUE(agent.ready()) << agent.start_output();
    struct Case {
        const char* option;
        const char* codec;
    } cases[] = {{"--video-h264-eco", "h264"}, {"--video-hevc-high", "hevc"}};
    for (const auto& c : cases) {
        std::optional<std::string> record;
        std::thread side([&] {
            // The record exists only while a stream runs, so it has to be read from a second
            // thread while run_client blocks this one.
            std::this_thread::sleep_for(1500ms);
            record = test::read_text_file(state_file("video-worker.json"));
        });
        // The previous stream frees the capture a moment after its record is gone; a client
        // refused meanwhile ("capture busy") is closed at once and tries again.
        ClientRun run;
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto began = std::chrono::steady_clock::now();
            run = run_client(home_.path(), c.option, 4s);
            // Only a client that ended within a second without data counts as refused. A longer
            // run without data is a real failure and goes on to the assertions with its error
            // text.
            if (!run.out.empty() || std::chrono::steady_clock::now() - began > 1s) break;
            std::this_thread::sleep_for(200ms);
        }
        // The join comes before the assertions because they may return, and because record is
        // written by that thread.
        side.join();
        ASSERT_FALSE(run.out.empty()) << c.option << ": " << run.err;
        ASSERT_TRUE(record) << c.option;
        // The record begins with the agent's process id, which ties it to this agent: for id 4321
        // it starts with "[4321,".
        EXPECT_TRUE(record->starts_with("[" + std::to_string(agent.process().pid()) + ",")) << *record;
        const std::string file = home_.file(std::string("out.") + c.codec);
        test::write_text_file(file, run.out);
        auto stream = ffprobe(file, {"-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1"});
        EXPECT_NE(stream.out.find(std::string("codec_name=") + c.codec), std::string::npos) << stream.out;
        EXPECT_NE(stream.out.find("width=1280\nheight=800"), std::string::npos) << stream.out;
        // Once the stream is over, its record is gone.
        for (int i = 0; i < 50 && test::path_exists(state_file("video-worker.json")); ++i)
            std::this_thread::sleep_for(100ms);
        // The wait lasts up to 50 times 100 ms, or 5 s. It also protects the next pass, whose
        // thread could otherwise read the record of this stream.
        EXPECT_FALSE(test::path_exists(state_file("video-worker.json"))) << c.option;
    }
}

TEST_F(VideoStream, SilentFfmpegEndsInAnErrorTheViewerSees) {
    // With exec the sleep takes over the shell's process, so killing the child leaves no sleep
    // behind. Its 60 s outlast both the agent's 10 s limit and the client's 20 s.
    const std::string silent = write_script("silent-ffmpeg", "exec sleep 60\n");
    Agent agent(lone_host(), home_.path(), {{"TARNVEX_FFMPEG", silent}});
    ASSERT_TRUE(agent.ready()) << agent.start_output();
    // The agent kills the silent child after 10 s; the client then sees the close without data.
    ClientRun run = run_client(home_.path(), "--video-vaapi", 20s);
    EXPECT_TRUE(run.out.empty());
    // The code shows that the client ended by itself within its 20 s, after the agent gave up on
    // the child.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(count(run.err, "\n"), 1u) << run.err;
    // The ready line was already taken from this pipe at the start, so the next line is the
    // agent's report on the failed stream.
    auto said = test::read_until(agent.process().stderr_pipe.get(), "\n", 5s);
    EXPECT_EQ(said, "Host video unavailable (the video encoder gave no output)\n");
}

TEST_F(VideoStream, EncoderWorkerBesideTheHost) {
    AgentProcess agent(home_.path(), "--agent-video");
    ASSERT_TRUE(agent.ready()) << agent.start_output();
    std::optional<std::string> record;
    std::thread side([&] {
        // Half of the 3 s stream has passed by then, which gives the worker time to start and be
        // recorded.
        std::this_thread::sleep_for(1500ms);
        record = test::read_text_file(state_file("video-worker.json"));
    });
    ClientRun run = run_client(home_.path(), "--video", 3s);
    side.join();
    ASSERT_FALSE(run.out.empty()) << run.err;
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->starts_with("[" + std::to_string(agent.process().pid()) + ",")) << *record;
    const std::string file = home_.file("out.h264");
    test::write_text_file(file, run.out);
    auto stream = ffprobe(file, {"-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1"});
    EXPECT_NE(stream.out.find("codec_name=h264"), std::string::npos) << stream.out;
    EXPECT_NE(stream.out.find("width=1280\nheight=800"), std::string::npos) << stream.out;
    const int frames = std::atoi(
        ffprobe(file, {"-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1"})
            .out.c_str());
    // The bound is lower than the 30 of the in-process test, although both streams run for 3 s.
    EXPECT_GE(frames, 10);
    // A delimiter NAL unit before every frame.
    const std::size_t delimiters = count(run.out, std::string("\0\0\0\1\x09", 5));
    EXPECT_GE(delimiters, static_cast<std::size_t>(frames));
    EXPECT_LE(delimiters, static_cast<std::size_t>(frames) + 1);
    for (int i = 0; i < 50 && test::path_exists(state_file("video-worker.json")); ++i) std::this_thread::sleep_for(100ms);
    // Unlike the in-process path, this one runs a child encoder with a record, and that record
    // must go once the client has been stopped.
    EXPECT_FALSE(test::path_exists(state_file("video-worker.json")));
}

}  // namespace
}  // namespace tarnvex
