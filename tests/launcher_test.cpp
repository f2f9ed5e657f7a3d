// Quenmark as the host and the sign-in shortcut run it: the command line, starting the host,
// the encoder worker's stream and the encoder probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// A worker that refuses its command line exits without reading the frames these tests send it.
[[maybe_unused]] const bool kIgnoreBrokenPipes = (::signal(SIGPIPE, SIG_IGN), true);
#endif

std::string exe(std::string name) {
#ifdef _WIN32
    name += ".exe";
#endif
    return name;
}

// A folder holding a copy of Quenmark and, when asked, a stand-in host that records its start.
class LauncherDir {
public:
    // Without a host the folder holds the launcher alone and host_ stays empty, which tells the
    // destructor that there is nothing to wait for.
    explicit LauncherDir(bool with_host) {
        launcher_ = join_path(dir_.path(), exe("Quenmark"));
        fs::copy_file(fs::u8path(test::program_path("Quenmark")), fs::u8path(launcher_));
        if (with_host) {
            host_ = join_path(dir_.path(), exe("tarnvex-host"));
            // The recording program takes the real host's file name, so the launcher starts it as
            // if it were the host.
            fs::copy_file(fs::u8path(test::test_program_path("tx-recording-host")), fs::u8path(host_));
        }
    }
    // The stand-in host ends by itself right after its record; on Windows its file can only be
    // removed once it has.
    ~LauncherDir() {
        if (host_.empty()) return;
        // Up to 200 tries 25 ms apart give the host about five seconds to end. Removing a file
        // that is already gone is no error and also ends the loop. dir_ is destroyed only after
        // this body, so the host file is dealt with before the folder.
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            fs::remove(fs::u8path(host_), ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    Captured run(std::vector<std::string> args, const std::string& record) {
        // The record path travels in the environment, which leaves the command line with nothing
        // but the arguments under test.
        return test::run_program(launcher_, dir_.path(), std::move(args), {}, {{"FAKE_HOST_RECORD", record}});
    }
    std::string record(std::string_view name) const { return dir_.file(name); }
    const std::string& launcher() const { return launcher_; }

private:
    test::TempDir dir_;
    std::string launcher_, host_;
};

// The stand-in host runs on its own after the launcher has gone; wait for what it wrote.
std::optional<std::string> wait_for_record(const std::string& path, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The file is tried before the clock is looked at, so even a limit of zero gets one read,
        // and a record that appears during the last sleep is still found.
        if (auto text = test::read_text_file(path)) return test::strip_cr(*text);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(Launcher, StartsTheHostBesideItselfWithItsOneArgument) {
    LauncherDir dir(true);
    struct Case {
        std::vector<std::string> args;
        // What the host must receive: an empty command line becomes "--manage", while the other
        // three arguments pass through unchanged.
        const char* host_argument;
    } cases[] = {{{}, "--manage"}, {{"tray"}, "tray"}, {{"--agent"}, "--agent"}, {{"--agent-video"}, "--agent-video"}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own record file; with a shared one, the record of an earlier start
        // would satisfy the wait of the next case.
        std::string record = dir.record("started-" + std::to_string(n++));
        auto r = dir.run(c.args, record);
        EXPECT_EQ(r.exit_code, 0) << c.host_argument;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto started = wait_for_record(record, std::chrono::seconds(20));
        ASSERT_TRUE(started) << "the host was not started for " << c.host_argument;
        // The record is compared whole. For the empty command line it must read "1", then
        // "--manage", each on its own line.
        EXPECT_EQ(*started, std::string("1\n") + c.host_argument + "\n");
    }
}

TEST(Launcher, AnyOtherCommandLineExitsWithTwoAndStartsNothing) {
    LauncherDir dir(true);
    // All the refused command lines share this record, so a single wait after the loop covers
    // every one of them.
    std::string record = dir.record("started");
    // The list covers wrong letter case, surplus or missing arguments, an empty argument, and
    // "--manage", which the launcher hands to the host but does not accept itself. Each entry has
    // at least one argument, which the message below relies on for args[0].
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--Agent"}, {"TRAY"}, {"tray", "x"}, {"--agent", "--agent"}, {"--manage"},
          {"help"}, {""}, {"--probe", "x"}, {"--encode"}, {"--encode", "--video", "640"},
          {"--encode", "--video", "640", "480", "x"}, {"--Encode", "--video", "640", "480"}}) {
        auto r = dir.run(args, record);
        EXPECT_EQ(r.exit_code, 2) << args.size() << " " << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // A host started by mistake would have written its record by now.
    EXPECT_FALSE(wait_for_record(record, std::chrono::milliseconds(500)));
}

#ifndef _WIN32
// On Windows this is a message box (launcher_win_test.cpp).
TEST(Launcher, MissingHostIsReportedAndExitsWithZero) {
    LauncherDir dir(false);
    auto r = dir.run({"--agent"}, dir.record("started"));
    // The exit code stays zero although nothing was started, so the line on stderr is the only
    // sign of the failure.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Quenmark Helper: Cannot start Quenmark Helper. Repair the installation from the disc.\n");
}
#endif

// --- encoder worker --------------------------------------------------------------------------

constexpr std::uint32_t kWidth = 128, kHeight = 96;

// A smooth gradient that moves one pixel per frame, with a fixed colour cast.
std::string test_frames(int count, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
    std::string out;
    for (int f = 0; f < count; ++f) {
        // The brightness plane, one byte per pixel, with values from 16 to 215. At width 128,
        // x=127, y=95 in frame 0 gives 178 + 23 = 201, which wraps to 1 and is stored as 17.
        // Adding f to x is what shifts the picture between frames.
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) out += static_cast<char>(16 + ((x + f) * 180 / w + y / 4) % 200);
        // The colour plane of NV12: one pair of bytes for each 2x2 block of pixels. A 128x96 frame
        // is thus 12288 + 6144 = 18432 bytes, and the width and height must be even.
        for (std::uint32_t y = 0; y < h / 2; ++y)
            for (std::uint32_t x = 0; x < w / 2; ++x) {
                out += static_cast<char>(100);
                out += static_cast<char>(150);
            }
    }
    return out;
}

// One unit found in the stream. The type uses the numbering of the codec it was parsed for, so the
// same number means different things in H.264 and HEVC.
struct Nal {
    std::size_t offset;  // of the start code
    unsigned type;
};

// The NAL units of an Annex B stream, by start code.
std::vector<Nal> nal_units(const std::string& s, bool hevc) {
    std::vector<Nal> out;
    // The bound keeps the byte after the start code readable; a start code at the very end, with
    // no header behind it, is not counted.
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A start code may have three or four bytes. The match is on the last three, so a zero
            // in front moves the offset back by one, and comparing a whole delimiter at that
            // offset then works.
            std::size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            unsigned header = static_cast<unsigned char>(s[i + 3]);
            // H.264 keeps the type in the low five bits, so 0x09 gives 9. HEVC keeps it in the six
            // bits above the lowest, so 0x46 gives 35.
            out.push_back({start, hevc ? (header >> 1) & 0x3F : header & 0x1F});
            // Together with the loop's own step this lands on the header byte.
            i += 2;
        }
    }
    return out;
}

// The stream exactly as written (run_program would take out the "\r" bytes Wine's console adds).
Captured encode(const std::string& profile, const std::string& w, const std::string& h, std::string_view input) {
    test::TempDir home;
    SpawnOptions o;
    o.program = test::program_path("Quenmark");
    o.args = {"--encode", profile, w, h};
    o.env = test::profile_env(home.path());
    auto r = run_captured(o, input);
    if (!r) {
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // so the failure is recorded here and an empty result handed back.
        ADD_FAILURE() << flatten(r.error());
        return {};
    }
    return *r;
}

// ffprobe's csv lines, without the empty lines and trailing commas its side-data sections leave.
std::string csv_lines(const std::string& text) {
    std::string out, line;
    // The added newline closes a last line that has none. A line such as "1,128,96," loses its
    // comma, and one made of commas alone disappears.
    for (char c : text + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) out += line + "\n";
        line.clear();
    }
    return out;
}

// Looks in two fixed folders and ignores PATH; the first match wins.
std::optional<std::string> find_tool(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        std::string p = join_path(dir, name);
        if (test::path_exists(p)) return p;
    }
    return std::nullopt;
}

// Checks each profile twice over: first the raw bytes, for delimiters, pictures and parameter
// sets, then the stream as ffprobe and ffmpeg read it, so that a well-formed stream with a wrong
// picture fails as well.
TEST(EncodeWorker, WritesOneDelimitedAccessUnitPerFrameThatDecodesToThePicture) {
    TX_SKIP_UNDER_WINE("Wine has no Media Foundation H.264 or HEVC encoder");
    auto ffmpeg = find_tool("ffmpeg"), ffprobe = find_tool("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are test tools";
    const int frames = 5;
    const std::string input = test_frames(frames);
    struct Case {
        const char* profile;
        bool hevc;
        // The lengths are spelled out in the table because the delimiters begin with zero bytes,
        // at which a view made from a plain C string would end.
        std::string_view delimiter;
    } cases[] = {
        {"--video", false, std::string_view("\0\0\0\1\x09\xF0", 6)},
        {"--video-h264-eco", false, std::string_view("\0\0\0\1\x09\xF0", 6)},
        {"--video-hevc-high", true, std::string_view("\0\0\0\1\x46\x01\x50", 7)},
        {"--video-hevc-ultra", true, std::string_view("\0\0\0\1\x46\x01\x50", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        auto r = encode(c.profile, std::to_string(kWidth), std::to_string(kHeight), input);
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.starts_with(c.delimiter));

        // Every frame is one access unit led by a delimiter; the first is a key frame that
        // carries the parameter sets.
        auto nals = nal_units(r.out, c.hevc);
        // The access unit delimiter is type 35 in HEVC and 9 in H.264.
        const unsigned aud = c.hevc ? 35 : 9;
        std::vector<std::size_t> units;
        for (const auto& n : nals)
            if (n.type == aud) units.push_back(n.offset);
        ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
        for (std::size_t u = 0; u < units.size(); ++u) {
            // A unit reaches to the next delimiter, and the last one to the end of the stream.
            std::size_t end = u + 1 < units.size() ? units[u + 1] : r.out.size();
            EXPECT_EQ(r.out.compare(units[u], c.delimiter.size(), c.delimiter), 0) << "unit " << u;
            // Counts coded slices: types below 32 in HEVC, 1 to 5 in H.264. An encoder may cut one
            // picture into several slices, so at least one is required, not exactly one.
            int pictures = 0;
            for (const auto& n : nals)
                if (n.offset > units[u] && n.offset < end && (c.hevc ? n.type < 32 : n.type >= 1 && n.type <= 5))
                    ++pictures;
            EXPECT_GE(pictures, 1) << "unit " << u;
        }
        // The sequence parameter set, type 33 or 7, must come before the second delimiter, or a
        // decoder could not start with the first unit.
        bool has_sps = false;
        for (const auto& n : nals)
            if (n.offset < (units.size() > 1 ? units[1] : r.out.size()) && n.type == (c.hevc ? 33u : 7u)) has_sps = true;
        EXPECT_TRUE(has_sps);

        test::TempDir tmp;
        std::string file = tmp.file(c.hevc ? "out.hevc" : "out.h264");
        test::write_text_file(file, r.out);
        SpawnOptions probe{*ffprobe, {"-v", "error", "-show_entries", "frame=key_frame,width,height", "-of", "csv=p=0", file}};
        auto p = run_captured(probe);
        ASSERT_TRUE(p) << flatten(p.error());
        EXPECT_EQ(csv_lines(p->out), "1,128,96\n0,128,96\n0,128,96\n0,128,96\n0,128,96\n");

        // Decoding to nv12 gives the same byte layout as test_frames, so the output can be
        // compared with the input byte by byte.
        SpawnOptions decode{*ffmpeg, {"-v", "error", "-f", c.hevc ? "hevc" : "h264", "-i", file, "-f", "rawvideo",
                                      "-pix_fmt", "nv12", "-"}};
        auto d = run_captured(decode);
        ASSERT_TRUE(d) << flatten(d.error());
        // This must stop the test on a mismatch, as the loop below indexes both buffers by the
        // input's size.
        ASSERT_EQ(d->out.size(), input.size());
        // The encoding is lossy, so the mean difference per byte is limited to under 3 instead of
        // asking for equality. The bytes go through unsigned char because a signed char would turn
        // values above 127 negative.
        double total = 0;
        for (std::size_t i = 0; i < input.size(); ++i)
            total += std::abs(int(static_cast<unsigned char>(d->out[i])) - int(static_cast<unsigned char>(input[i])));
        EXPECT_LT(total / static_cast<double>(input.size()), 3.0);
    }
}

TEST(EncodeWorker, EndOfInputInsideAFrameEndsNormally) {
    TX_SKIP_UNDER_WINE("Wine has no Media Foundation H.264 encoder");
    // Three whole frames and then only the brightness plane of a fourth, 12288 of its 18432 bytes.
    // The incomplete frame must be dropped without an error, leaving three units.
    std::string input = test_frames(3) + test_frames(1).substr(0, kWidth * kHeight);
    auto r = encode("--video", std::to_string(kWidth), std::to_string(kHeight), input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    int units = 0;
    for (const auto& n : nal_units(r.out, false)) units += n.type == 9;
    EXPECT_EQ(units, 3);

    // A leading plus sign and leading zeros are accepted in sizes, and input without a single
    // frame is a success with no output.
    auto empty = encode("--video", "+64", "0048", "");
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "");
}

TEST(EncodeWorker, RefusesSizesAndProfilesBeforeWritingAnything) {
    // Every case gets a complete 64x48 frame, so empty output comes from the refusal and not from
    // a lack of input.
    const std::string frame = test_frames(1, 64, 48);
    // Odd sizes, zero, and sizes that are too large are refused; 8194 is even, so only its
    // magnitude rules it out. 4294967360 is 2^32 + 64 and would pass as 64 if it were cut to 32
    // bits. Signs without digits, spaces, hexadecimal and names in the wrong case fail too.
    for (auto [profile, w, h] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"--video", "641", "480"}, {"--video", "640", "481"}, {"--video", "0", "480"},
             {"--video", "8194", "480"}, {"--video", "640", "8194"}, {"--video", "-64", "48"},
             {"--video", "", "48"}, {"--video", " 64", "48"}, {"--video", "64 ", "48"}, {"--video", "+", "48"},
             {"--video", "4294967360", "48"}, {"--video", "0x40", "48"}, {"--Video", "64", "48"},
             {"--video-H264-eco", "64", "48"}, {"--agent", "64", "48"}, {"", "64", "48"}}) {
        auto r = encode(profile, w, h, frame);
        // These command lines have the right number of arguments, so they reach the worker and end
        // with 1; a malformed "--encode" line ends with 2 in the launcher test above.
        EXPECT_EQ(r.exit_code, 1) << profile << " " << w << "x" << h;
        EXPECT_EQ(r.out, "") << profile << " " << w << "x" << h;
        EXPECT_EQ(r.err, "");
    }
}

TEST(EncodeWorker, WithoutAnEncoderFailsSilently) {
    // The reverse of the skip in the other tests: Wine stands for a system without encoders, and
    // 64x48 is a valid size, so the missing encoder is what makes the worker fail.
    if (!test::running_under_wine()) GTEST_SKIP() << "needs a system without Media Foundation encoders";
    for (const char* profile : {"--video", "--video-h264-eco", "--video-vaapi", "--video-hevc-high", "--video-hevc-ultra"}) {
        auto r = encode(profile, "64", "48", test_frames(2, 64, 48));
        EXPECT_EQ(r.exit_code, 1) << profile;
        EXPECT_EQ(r.out, "") << profile;
        EXPECT_EQ(r.err, "");
    }
}

TEST(EncodeWorker, ClosedOutputEndsTheWorkerWithOne) {
    TX_SKIP_UNDER_WINE("Wine has no Media Foundation H.264 encoder");
    SpawnOptions o;
    o.program = test::program_path("Quenmark");
    o.args = {"--encode", "--video", "64", "48"};
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << flatten(child.error());
    // Closing the read end before any frame is sent makes sure that the worker's first write
    // already finds no reader.
    child->stdout_pipe.close();
    // The worker fails on its first write; after that this write fails too, which is fine.
    (void)child->stdin_pipe.write_all(test_frames(20, 64, 48));
    // Ends the worker's input, so it cannot stay waiting for more frames.
    child->stdin_pipe.close();
    auto code = child->wait_for(std::chrono::seconds(30));
    // The outer value is missing when the wait itself failed, the inner one when the worker still
    // runs after 30 seconds. In both cases it is killed and waited for before the assertion leaves
    // the test, so no process stays behind.
    if (!code || !*code) (void)child->kill(), (void)child->wait();
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 1);
    auto err = read_all(child->stderr_pipe);
    // A failed read becomes "?", which differs from the expected empty text, so it cannot pass as
    // silence.
    EXPECT_EQ(err.value_or("?"), "");
}

// --- encoder probe ---------------------------------------------------------------------------

TEST(EncoderProbe, PrintsOneLinePerWorkingPath) {
    test::TempDir home;
    auto r = test::run_program(test::program_path("Quenmark"), home.path(), {"--probe"});
    // Success is expected on Wine too: finding no encoder is a valid answer of the probe and shows
    // only as empty output. Elsewhere the whole text is compared, so a missing, extra or reordered
    // line fails.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    if (test::running_under_wine())
        EXPECT_EQ(r.out, "");  // no hardware encoder and no software H.264 encoder
    else
        EXPECT_EQ(r.out, "H.265 GPU: libx265\nH.264 GPU: libx264\nH.264 CPU: CPU\n");
}

}  // namespace
}  // namespace tarnvex
