// check-updates and download-update through the real program, with the system curl taken from a
// private SystemRoot that holds the stand-in. The feed cannot carry the release signature here,
// so these cover what the commands print for failures. The web update itself is tested with its
// source as a parameter (host/src/web_update_test.cpp), on Linux and under Wine.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        sys_ = join_path(home_.path(), "sys");
        fs::create_directories(fs::u8path(join_path(sys_, "System32")));
        fs::copy_file(fs::u8path(test::test_program_path("tx-fake-curl")),
                      fs::u8path(join_path(join_path(sys_, "System32"), "curl.exe")));
        root_ = join_path(home_.path(), "server");
        fs::create_directories(fs::u8path(join_path(root_, "updates")));
    }
    Captured run(std::vector<std::string> args, std::optional<std::string> system_root) {
        return test::run_host(home_.path(), std::move(args), {},
                              {{"SystemRoot", system_root}, {"FAKE_CURL_ROOT", root_}, {"FAKE_CURL_ENDLESS", std::nullopt},
                               {"FAKE_CURL_EXIT", std::nullopt}, {"FAKE_CURL_RECORD", std::nullopt}});
    }

    test::TempDir home_;
    std::string sys_, root_;
};

TEST_F(UpdateCommands, FailuresArePrintedOnOneLine) {
    // Wine gives every process its own SystemRoot, so the stand-in curl is never reached.
    TX_SKIP_UNDER_WINE("Wine overrides SystemRoot");
    const std::string unreachable =
        "Error: Could not reach https://updates.quenmark.app. Check the connection and try again.\n";
    for (const char* command : {"check-updates", "download-update"}) {
        std::vector<std::string> args{command};
        if (std::string(command) == "download-update") args.push_back("0.19.0");
        auto r = run(args, sys_);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, unreachable);
        EXPECT_EQ(r.out, "");
    }
    // A feed that is not signed with the release key.
    test::write_text_file(join_path(join_path(root_, "updates"), "preview.json"),
                          "{\"payload\":\"{}\",\"signature\":\"" + std::string(140, '0') + "\"}");
    auto bad = run({"check-updates"}, sys_);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Error: Update signature failed verification\n");

    // No curl: the cause joins the message on the same line.
    auto none = run({"check-updates"}, home_.path());
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(none.err.starts_with("Error: Could not start system curl: ")) << none.err;
    EXPECT_EQ(none.err.find('\n'), none.err.size() - 1) << none.err;
}

}  // namespace
}  // namespace tarnvex
