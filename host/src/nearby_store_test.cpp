/*
 * Runs the remembered viewer through saving, reading, identifying and forgetting, and checks the
 * audit list beside the stored credential. The backend is started once for the suite, and SetUp
 * skips each test with the reason if that failed. Otherwise a test gets a random target name and a
 * temporary LOCALAPPDATA, so its credential and its state folder are its own. Tests save a secret
 * built by secret_of, then compare what the text reader, the id reader and the forget call report
 * about it.
 */
#include "host/src/nearby_store.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/support/credential_backend.h"
#include "host/src/nearby_session.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/random.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// Gives 32 consecutive byte values that wrap past 255: secret_of(0) is 00 to 1f, while
// secret_of(0xf0) starts f0 f1 f2 f3 and is back at 00 on its seventeenth byte.
std::array<std::uint8_t, 32> secret_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
    return s;
}

TEST(ViewerIdTest, FirstHalfOfTheDigestOfTheSecretText) {
    auto secret = secret_of(0);
    SecretString text = secret_text(secret);
    // Lowercase hex in byte order, two digits a byte, so 32 bytes give 64 characters.
    EXPECT_EQ(text.str(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // The id comes from the 64-character text, not from the 32 raw bytes. The fixed value pins
    // down both that input and the length of 32 hex digits.
    EXPECT_EQ(viewer_id(text.view()), "5754ae1d9d95551bd7cf7439a951ee83");
    EXPECT_EQ(secret_text(secret_of(0xf0)).str().substr(0, 8), "f0f1f2f3");
}

// Every test uses a credential of its own name, so that runs in parallel (and Wine's prefix, which
// keeps credentials) never see each other's.
class CredentialStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { skip_reason() = test::start_credential_backend(); }
    static void TearDownTestSuite() { test::stop_credential_backend(); }
    // Carries the outcome of the suite's setup to each test; an empty string means that the
    // backend started.
    static std::string& skip_reason() {
        static std::string why;
        return why;
    }
    void SetUp() override {
        if (!skip_reason().empty()) GTEST_SKIP() << "no credential store for the tests: " << skip_reason();
        target_ = "dev.tarnvex.test/" + random_hex(8).value();
        // Has to be read before the override below, because TearDown puts this value back.
        saved_local_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", home_.path());
    }
    void TearDown() override {
        // After a skipped SetUp target_ is empty and there is nothing to delete. The result is
        // dropped because a test may have removed its credential already.
        if (!target_.empty()) (void)delete_credential(target_);
        set_env("LOCALAPPDATA", saved_local_);
    }
    std::string state(std::string_view name) const { return join_path(join_path(home_.path(), ".tarnvex"), name); }
    std::vector<std::string> audit() const {
        // An unreadable audit becomes one marker entry, so a test that expects an empty list fails
        // instead of passing by accident.
        auto list = read_audit(join_path(home_.path(), ".tarnvex"));
        return list ? *list : std::vector<std::string>{"<unreadable>"};
    }

    test::TempDir home_;
    std::string target_;
    std::optional<std::string> saved_local_;
};

TEST_F(CredentialStoreTest, SavedViewerIsReadAndIdentified) {
    auto first = secret_of(1);
    ASSERT_TRUE(save_remembered_viewer(first, target_));
    auto text = read_remembered_viewer(target_);
    ASSERT_TRUE(text) << flatten(text.error());
    EXPECT_EQ(text->str(), secret_text(first).str());
    auto id = remembered_viewer_id(target_);
    // Two layers are checked: the outer result fails when the store cannot be read, the inner
    // optional is empty when no viewer is saved.
    ASSERT_TRUE(id && *id) << (id ? "none" : flatten(id.error()));
    EXPECT_EQ(**id, viewer_id(text->view()));

    // A second viewer replaces the first; a panel still showing the old id cannot forget it.
    auto second = secret_of(100);
    ASSERT_TRUE(save_remembered_viewer(second, target_));
    auto id2 = remembered_viewer_id(target_).value();
    ASSERT_TRUE(id2);
    EXPECT_NE(*id2, **id);
    EXPECT_EQ(read_remembered_viewer(target_).value().str(), secret_text(second).str());
    // Forget compares the id the caller expects with the saved one. The first viewer's id no
    // longer matches, and the next line shows that the refusal left the second viewer in place.
    EXPECT_EQ(forget_remembered_viewer(**id, target_).error().message, "Pairing changed. Refresh the panel.");
    EXPECT_EQ(remembered_viewer_id(target_).value(), id2);

    // One byte short of a full secret, so nothing may be saved.
    EXPECT_FALSE(save_remembered_viewer(std::span(first).first(31), target_));
}

TEST_F(CredentialStoreTest, MissingViewer) {
    auto text = read_remembered_viewer(target_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "Could not read the saved viewer. Pair again with a code.");
    EXPECT_EQ(text.error().causes.size(), 1u);
    // The store's own error must stay recognisable beneath the general message, since that is how
    // a missing viewer is told from an unreadable one.
    EXPECT_TRUE(is_missing_credential(text.error()));
    auto id = remembered_viewer_id(target_);
    // The same absence that fails the text reader is a success without a value for the id reader.
    ASSERT_TRUE(id) << flatten(id.error());
    EXPECT_FALSE(id->has_value());
    EXPECT_EQ(forget_remembered_viewer(std::nullopt, target_).error().message, "No pairing to remove");
    EXPECT_TRUE(audit().empty());
}

TEST_F(CredentialStoreTest, BlobOfAnotherSizeIsRefused) {
    // One byte either side of the 32 that a secret has. The blobs go in through write_credential
    // because save_remembered_viewer refuses a wrong length.
    for (std::size_t size : {31u, 33u}) {
        std::vector<std::uint8_t> blob(size, 0x5a);
        ASSERT_TRUE(write_credential(target_, blob)) << size;
        auto text = read_remembered_viewer(target_);
        ASSERT_FALSE(text) << size;
        EXPECT_EQ(text.error().message, "Could not read the saved viewer. Pair again with a code.");
        EXPECT_EQ(text.error().causes, std::vector<std::string>{"Invalid credential"});
        // Not the same as no viewer: the id reader reports it.
        auto id = remembered_viewer_id(target_);
        ASSERT_FALSE(id) << size;
        EXPECT_EQ(flatten(id.error()), "Could not read the saved viewer. Pair again with a code.: Invalid credential");
    }
}

TEST_F(CredentialStoreTest, ForgetRemovesTheViewerAndAuditsIt) {
    ASSERT_TRUE(save_remembered_viewer(secret_of(7), target_));
    std::string id = remembered_viewer_id(target_).value().value();
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An id of digits alone would not change in upper case, and the case check below would then
    // prove nothing.
    ASSERT_NE(upper, id);
    // Wrong case, one digit short and one digit long: the expected id has to match exactly, and no
    // refusal may leave an audit entry.
    for (const std::string& stale : {upper, id.substr(1), id + "0"})
        EXPECT_EQ(forget_remembered_viewer(stale, target_).error().message, "Pairing changed. Refresh the panel.");
    EXPECT_TRUE(audit().empty());

    ASSERT_TRUE(forget_remembered_viewer(id, target_));
    EXPECT_FALSE(remembered_viewer_id(target_).value().has_value());
    auto list = audit();
    ASSERT_EQ(list.size(), 1u);
    // Only the tail is compared, as the time in front of it differs from run to run.
    EXPECT_TRUE(list[0].ends_with(" UTC   Revoked viewer  " + id)) << list[0];

    // Without an expected id, whatever viewer is saved goes.
    ASSERT_TRUE(save_remembered_viewer(secret_of(8), target_));
    ASSERT_TRUE(forget_remembered_viewer(std::nullopt, target_));
    EXPECT_FALSE(remembered_viewer_id(target_).value().has_value());
    EXPECT_EQ(audit().size(), 2u);
}

TEST_F(CredentialStoreTest, ForgetWaitsForNoInvitation) {
    ASSERT_TRUE(save_remembered_viewer(secret_of(9), target_));
    auto dir = open_state_dir().value();
    // The open session stands for a running invitation and must stay in scope through the forget
    // call, which is refused at once rather than waiting for it to end.
    auto guard = open_session(dir, false);
    ASSERT_TRUE(guard) << flatten(guard.error());
    EXPECT_EQ(forget_remembered_viewer(std::nullopt, target_).error().message,
              "Stop the current Nearby invitation or session first.");
    // The refusal has to come before the deletion, so the viewer is still saved.
    EXPECT_TRUE(remembered_viewer_id(target_).value().has_value());
}

TEST_F(CredentialStoreTest, AuditFailureAfterTheRemovalIsOnlyAWarning) {
    ASSERT_TRUE(save_remembered_viewer(secret_of(10), target_));
    // The audit cannot be written: audit.lock is a folder.
    test::make_dir(join_path(home_.path(), ".tarnvex"));
    test::make_dir(state("audit.lock"));
    testing::internal::CaptureStderr();
    auto forgot = forget_remembered_viewer(std::nullopt, target_);
    std::string err = testing::internal::GetCapturedStderr();
    // The credential is already gone when the audit fails, so the call reports success and the
    // failure goes to standard error alone.
    EXPECT_TRUE(forgot) << flatten(forgot.error());
    EXPECT_FALSE(remembered_viewer_id(target_).value().has_value());
    EXPECT_TRUE(err.starts_with("Warning: the pairing was removed, but the audit entry could not be written: ")) << err;
}

}  // namespace
}  // namespace tarnvex
