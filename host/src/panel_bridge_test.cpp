/*
 * Takes one remembered viewer through the panel's calls: none saved, saved and shown, removal
 * refused under another id, then removed. The fixture gives the test a random credential name and
 * points the home folders at a temporary directory, so the state it reads is its own. Afterwards
 * it deletes the credential and restores the environment.
 */
#include "host/src/panel_bridge.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/env.h"
#include "platform/random.h"
#include "tests/support/credential_backend.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// The remembered viewer as the panel sees it, against the platform's credential store under a
// credential name of the test's own (Wine's prefix keeps credentials between runs).
class PanelRememberedViewer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { skip_reason() = test::start_credential_backend(); }
    static void TearDownTestSuite() { test::stop_credential_backend(); }
    // Shared by the suite set-up, which fills it, and SetUp, which reads it. Empty means that the
    // credential store started.
    static std::string& skip_reason() {
        static std::string why;
        return why;
    }
    void SetUp() override {
        if (!skip_reason().empty()) GTEST_SKIP() << "no credential store for the tests: " << skip_reason();
        target_ = "dev.tarnvex.test/" + random_hex(8).value();
        for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "APPDATA", "XDG_CONFIG_HOME"})
            saved_env_.emplace_back(name, get_env(name));
        set_env("LOCALAPPDATA", home_.path());
        set_env("USERPROFILE", home_.path());
        set_env("APPDATA", join_path(home_.path(), "AppData"));
        set_env("XDG_CONFIG_HOME", std::nullopt);
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp. The target is still empty then, and there is
        // nothing to delete or restore.
        if (!target_.empty()) (void)delete_credential(target_);
        for (auto& [name, value] : saved_env_) set_env(name.c_str(), value);
    }
    // Ends just before the history array, so that a caller can add "[]}" for an exact match or use
    // it as a prefix. The one true permission is the last, metrics.
    std::string expected(std::string_view saved) const {
        return "{\"agent\":\"Stopped\",\"id\":\"\",\"desktop\":\"Idle\",\"files\":false,\"saved\":" +
               std::string(saved) +
               ",\"key_error\":false,\"standard\":false,\"permissions\":[false,false,false,false,false,true],"
               "\"session\":null,\"history\":";
    }

    test::TempDir home_;
    std::string target_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(PanelRememberedViewer, SavedIdAndForgettingIt) {
    auto none = panel_state_json(target_);
    ASSERT_TRUE(none) << flatten(none.error());
    EXPECT_EQ(*none, expected("null") + "[]}");
    EXPECT_EQ(panel_action("forget", "00112233445566778899aabbccddeeff", target_).error().message,
              "No pairing to remove");

    std::array<std::uint8_t, 32> secret{};
    // Gives 0, 7, 14 and so on up to 7 * 31 = 217, so each byte differs and none overflows.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(7 * i);
    ASSERT_TRUE(save_remembered_viewer(secret, target_));
    // The panel must show this derived id, not the secret itself.
    std::string id = viewer_id(secret_text(secret).view());
    auto saved = panel_state_json(target_);
    ASSERT_TRUE(saved) << flatten(saved.error());
    EXPECT_EQ(*saved, expected("\"" + id + "\"") + "[]}");

    // A panel that still shows another viewer cannot remove this one.
    EXPECT_EQ(panel_action("forget", "00112233445566778899aabbccddeeff", target_).error().message,
              "Pairing changed. Refresh the panel.");
    ASSERT_TRUE(panel_action("forget", id, target_));
    auto gone = panel_state_json(target_);
    ASSERT_TRUE(gone) << flatten(gone.error());
    // Matched as a prefix, because the history now holds an entry whose text this test does not
    // fix.
    EXPECT_TRUE(gone->starts_with(expected("null"))) << *gone;
    EXPECT_FALSE(gone->ends_with(",\"history\":[]}")) << "the forgetting is audited: " << *gone;
}

}  // namespace
}  // namespace tarnvex
