// The relay commands `drosk download` and `drosk monitor` against a stand-in service on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "common/helpers.h"
#include "platform/env.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// The digest buffer has the 32 bytes of a SHA-256 value, and EVP_Digest reports the written length
// in n, so the hex text has 64 characters.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    return to_hex(digest, n);
}

class Drosk : public ::testing::Test {
protected:
    // Runs the host with cwd as its working folder, which is where a download lands. A run that
    // cannot start is recorded as a test failure and gives an empty result, so the caller's own
    // checks still run.
    Captured run_in(const std::string& cwd, std::vector<std::string> args) {
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = std::move(args);
        o.env = test::profile_env(home_.path());
        o.cwd = cwd;
        auto r = run_captured(o, {}, 60s);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        if (!r) return {};
        r->out = test::strip_cr(r->out);
        r->err = test::strip_cr(r->err);
        return *r;
    }
    // Gives the path alone; a test writes the file before it passes the path to the host.
    std::string profile() const { return home_.file("office.quenmark"); }
    test::TempDir home_;
    // Shared by the relay and the profile that names it, so the two match.
    test::TestCertificate cert_;
};

TEST_F(Drosk, DownloadSavesAVerifiedImageAndRunsNothing) {
    const std::string image = "installer image bytes";
    const std::string sha = sha256_hex(image);
    // The size and the hash come from the image itself, here 21 bytes, so this offer agrees with
    // the data after it.
    auto answer = test::control_frame("{\"Update\":{\"version\":\"0.19.0\",\"bytes\":" + std::to_string(image.size()) +
                                      ",\"sha256\":\"" + sha + "\"}}");
    // The image follows the frame directly, as raw bytes without a frame of its own.
    answer.insert(answer.end(), image.begin(), image.end());
    test::FakeRelay relay(cert_, answer);
    test::write_relay_profile(profile(), cert_, relay.address());
    test::TempDir out;

    auto r = run_in(out.path(), {"drosk", "download", profile()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Saved tarnvex-host-v0.19.0.iso. SHA-256 " + sha +
                         ". Verify the publisher before installation. No files were executed.\n");
    EXPECT_EQ(test::read_text_file(out.file("tarnvex-host-v0.19.0.iso")), image);
    // Must hold before the element below is read.
    ASSERT_EQ(relay.greetings().size(), 1u);
    // The greeting carries the host's own release, 0.18.2, which is the version the refusal table
    // measures its offers against.
    EXPECT_TRUE(relay.greetings()[0].ends_with("\"release\":\"0.18.2\",\"action\":\"Update\"}")) << relay.greetings()[0];

    // The same download again stops at the final move and leaves the first file as it was.
    test::write_text_file(out.file("tarnvex-host-v0.19.0.iso"), "first");
    // The file now holds text unlike the image, so a replacement would show in the read below.
    auto again = run_in(out.path(), {"drosk", "download", profile()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(again.err.starts_with("Error: ")) << again.err;
    EXPECT_EQ(test::read_text_file(out.file("tarnvex-host-v0.19.0.iso")), "first");
    EXPECT_EQ(test::count_temporary_files(out.path()), 0);
}

// The rows go wrong one at a time: version, size, checksum, data length, then replies that offer
// nothing. 536870913 is one byte more than 512 MiB.
TEST_F(Drosk, DownloadRefusalsTable) {
    const std::string five = "12345";
    const std::string sha = sha256_hex(five);
    // The size is passed as text and goes into the JSON unquoted, as a number.
    auto offer = [&](const std::string& version, const std::string& bytes, const std::string& digest) {
        return "{\"Update\":{\"version\":\"" + version + "\",\"bytes\":" + bytes + ",\"sha256\":\"" + digest + "\"}}";
    };
    // The same digest in capital letters: the comparison is exact, so even the right hash in the
    // wrong case is a mismatch.
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string reply;
        std::string data;
        std::string err_prefix;
    } cases[] = {
        {offer("0.18.2", "5", sha), five, "Error: No newer installer available\n"},
        {offer("0.19", "5", sha), five, "Error: Bad installer version"},
        {offer("0.19.0", "0", sha), "", "Error: Invalid installer size\n"},
        {offer("0.19.0", "536870913", sha), "", "Error: Invalid installer size\n"},
        {offer("0.19.0", "5", upper), five, "Error: Download checksum mismatch\n"},
        {offer("0.19.0", "5", sha), "123", "Error: Partial installer\n"},
        {"{\"Error\":\"This device may not download.\"}", "", "Error: This device may not download.\n"},
        {"\"Ok\"", "", "Error: Invalid update\n"},
    };
    for (const auto& c : cases) {
        auto answer = test::control_frame(c.reply);
        answer.insert(answer.end(), c.data.begin(), c.data.end());
        // Closing ends the stream, so the row with 3 of its 5 bytes is seen as cut short instead
        // of leaving the host waiting for the rest.
        test::FakeRelay relay(cert_, answer, /*close_after_answer=*/true);
        // Written again for this turn's relay, since the profile holds its address.
        test::write_relay_profile(profile(), cert_, relay.address());
        test::TempDir out;
        auto r = run_in(out.path(), {"drosk", "download", profile()});
        EXPECT_EQ(r.exit_code, 1) << c.reply;
        EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.reply << " gave " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::count_temporary_files(out.path()), 0) << c.reply;
        EXPECT_FALSE(test::path_exists(out.file("tarnvex-host-v0.19.0.iso")));
    }
    // 0.18.10 is newer than 0.18.2.
    auto answer = test::control_frame(offer("0.18.10", "5", sha));
    answer.insert(answer.end(), five.begin(), five.end());
    test::FakeRelay relay(cert_, answer);
    test::write_relay_profile(profile(), cert_, relay.address());
    test::TempDir out;
    // Success here needs a comparison by number: as text, "0.18.10" sorts before "0.18.2" and the
    // offer would be refused as not newer.
    EXPECT_EQ(run_in(out.path(), {"drosk", "download", profile()}).exit_code, 0);
}

TEST_F(Drosk, ProfileErrorsComeBeforeAnyConnection) {
    // The relay runs although nobody should call it; its empty list of greetings at the end is the
    // proof.
    test::FakeRelay relay(cert_, test::control_frame("\"Ok\""));
    test::write_text_file(home_.file("office.json"), "{}");
    auto wrong_name = run_in(home_.path(), {"drosk", "download", home_.file("office.json")});
    EXPECT_EQ(wrong_name.err, "Error: Choose a .quenmark profile from your Drosk.\n");
    // Now the name is right and the content is not, which gives the second message.
    test::write_text_file(profile(), "{}");
    auto invalid = run_in(home_.path(), {"drosk", "monitor", profile()});
    EXPECT_EQ(invalid.err, "Error: Invalid Vorn Drosk profile.\n");
    EXPECT_TRUE(relay.greetings().empty());
}

TEST_F(Drosk, MonitorReportsAtOnceThenWithMetrics) {
    // The order matters: "metrics off" is stored in the home folder that both turns share, so the
    // turn with metrics must come first.
    for (bool metrics_off : {false, true}) {
        test::FakeRelay relay(cert_, test::control_frame("\"Ok\""));
        test::write_relay_profile(profile(), cert_, relay.address());
        if (metrics_off) {
            ASSERT_EQ(run_in(home_.path(), {"metrics", "off"}).exit_code, 0);
        }
        // Started by hand and not through run_in, because a monitor whose reports are accepted
        // runs until it is stopped.
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = {"drosk", "monitor", profile()};
        o.env = test::profile_env(home_.path());
        o.out = Stdio::Pipe;
        o.err = Stdio::Null;
        auto child = spawn_process(o);
        ASSERT_TRUE(child);
        // Kept in a variable and asserted after the child has been stopped, so a failure does not
        // leave the monitor running.
        bool two = relay.wait_for_greetings(2, 10s);
#ifndef _WIN32
        ::kill(static_cast<pid_t>(child->pid()), SIGINT);
        // The outer value is empty on an error and the inner one on a timeout; either way the
        // child is killed, which also lets the read below reach its end.
        auto code = child->wait_for(10s);
        if (!code || !*code) (void)child->kill();
        auto out = read_all(child->stdout_pipe);
        EXPECT_EQ(code && *code ? **code : -1, 0) << "Ctrl+C ends the monitor with success";
        EXPECT_EQ(out.value_or(""), "Reporting device health to " + relay.address() +
                                        ". No desktop sharing. Ctrl+C stops.\n");
#else
        (void)child->kill();
        (void)child->wait();
#endif
        ASSERT_TRUE(two);
        auto g = relay.greetings();
        // The first report goes out without measurements in both turns.
        EXPECT_TRUE(g[0].ends_with("\"action\":{\"Report\":null}}")) << g[0];
        if (metrics_off) {
            EXPECT_TRUE(g[1].ends_with("\"action\":{\"Report\":null}}")) << g[1];
        } else {
            // The measured numbers vary, so the checks look for the keys around them and for the
            // null GPU value.
            EXPECT_NE(g[1].find("\"action\":{\"Report\":{\"cpu\":"), std::string::npos) << g[1];
            EXPECT_NE(g[1].find(",\"gpu\":null,\"memory_used\":"), std::string::npos) << g[1];
        }
    }
}

TEST_F(Drosk, MonitorEndsWhenAReportIsRefused) {
    // "Waiting" arrives as a well-formed frame but is no acceptance of a report, so the monitor
    // ends by itself and run_in can be used.
    test::FakeRelay relay(cert_, test::control_frame("\"Waiting\""));
    test::write_relay_profile(profile(), cert_, relay.address());
    auto r = run_in(home_.path(), {"drosk", "monitor", profile()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Invalid Drosk reply\n");
}

}  // namespace
}  // namespace tarnvex
