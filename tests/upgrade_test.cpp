// Upgrade, rollback and --update-status through the real host and an installed copy in a private
// ~/.local/bin.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

// Expected paths and directory entries are compared as exact text, so the suffix has to be there
// on Windows: "tarnvex-host" becomes "tarnvex-host.exe".
std::string exe(std::string name) {
#ifdef _WIN32
    name += ".exe";
#endif
    return name;
}

// Lowercase hex, 64 characters for 32 bytes. The case matters: the backup header is compared as
// text, and --upgrade-from refuses the same digest in capitals.
std::string sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xa5 gives "a", then "5".
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF. Digits stay as they are, so only the letters of a digest change.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Upgrade : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = join_path(join_path(home_.path(), ".local"), "bin");
        fs::create_directories(fs::u8path(bin_));
        installed_ = join_path(bin_, exe("tarnvex-host"));
        backup_ = join_path(join_path(home_.path(), ".tarnvex"), "previous-host.bin");
        host_ = test::read_text_file(test::program_path("tarnvex-host")).value_or("");
        fake_ = test::read_text_file(test::test_program_path("tx-fake-host")).value_or("");
        // A program that could not be read is an empty string here. Stopping now keeps that from
        // showing up later as a puzzling mismatch of installed bytes.
        ASSERT_FALSE(host_.empty());
        ASSERT_FALSE(fake_.empty());
    }
    // Overwriting lets one test install several programs in turn; without the option copy_file
    // fails when the target exists.
    void install(const std::string& program) {
        fs::copy_file(fs::u8path(program), fs::u8path(installed_), fs::copy_options::overwrite_existing);
    }
    void install_fake() { install(test::test_program_path("tx-fake-host")); }
    // Runs the host of the build (the "installer media"), with the stand-in's answer when given.
    Captured run(std::vector<std::string> args, std::optional<std::string> fake_answer = std::nullopt) {
        return test::run_program(test::program_path("tarnvex-host"), home_.path(), std::move(args), {},
                                 {{"FAKE_HOST_ANSWER", fake_answer}, {"FAKE_HOST_EXIT", std::nullopt},
                                  {"FAKE_HOST_STAGED_ONLY", std::nullopt}});
    }
    // The marker cannot equal either program, so a vanished file fails the comparison instead of
    // passing for an empty one.
    std::string installed_bytes() { return test::read_text_file(installed_).value_or("<missing>"); }
    // Only the installed program is left in bin: staged copies are gone.
    void expect_bin_clean() {
        // The whole listing is compared, so one extra entry of whatever name fails the check.
        // Directory order does not matter, as just one name is expected.
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(fs::u8path(bin_))) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{exe("tarnvex-host")});
        EXPECT_EQ(test::count_temporary_files(join_path(home_.path(), ".tarnvex")), 0);
    }

    test::TempDir home_;
    std::string bin_, installed_, backup_, host_, fake_;
};

// One installation goes through the full cycle, and each step relies on the state left by the one
// before: no backup, upgrade, refused rollback, rollback, no backup again.
TEST_F(Upgrade, UpgradeKeepsABackupAndRollbackRestoresIt) {
    install_fake();
    auto status = run({"--update-status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "{\"installed\":\"0.18.2\",\"previous\":null}\n");

    // Nothing to roll back to yet: the error of reading the backup.
    auto early = run({"rollback"});
    EXPECT_EQ(early.exit_code, 1);
    EXPECT_TRUE(early.err.starts_with("Error: ")) << early.err;
    EXPECT_EQ(installed_bytes(), fake_);

    auto up = run({"upgrade"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.out, "tarnvex-host 0.18.2\n");
    EXPECT_EQ(installed_bytes(), host_);
    // The backup is one header line followed by the raw bytes of the replaced program. The header
    // holds the old release, the digest of the saved bytes and the digest of the program that took
    // their place; a rollback uses the last one to recognise its installation.
    EXPECT_EQ(test::read_text_file(backup_), "0.18.1 " + sha256(fake_) + " " + sha256(host_) + "\n" + fake_);
    expect_bin_clean();
    auto answer = test::run_program(installed_, home_.path(), {"--version"});
    EXPECT_EQ(answer.out, "tarnvex-host 0.18.2\n");

    status = run({"--update-status"});
    EXPECT_EQ(status.out, "{\"installed\":\"0.18.2\",\"previous\":\"0.18.1\"}\n");

    // A rollback that names another previous release changes nothing.
    auto wrong = run({"--rollback-from", "0.18.2", "0.18.0"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err, "Error: previous version changed\n");
    EXPECT_EQ(installed_bytes(), host_);

    // The arguments are the installed release and the one to return to. Both fit now, while 0.18.0
    // above did not match the 0.18.1 in the backup header.
    auto back = run({"--rollback-from", "0.18.2", "0.18.1"});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, "tarnvex-host 0.18.1\n");
    EXPECT_EQ(installed_bytes(), fake_);
    EXPECT_FALSE(test::path_exists(backup_));
    expect_bin_clean();

    // The backup is gone after a rollback.
    auto again = run({"rollback"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(installed_bytes(), fake_);
    status = run({"--update-status"});
    EXPECT_EQ(status.out, "{\"installed\":\"0.18.2\",\"previous\":null}\n");
}

TEST_F(Upgrade, RefusesAnInstalledReleaseThatIsNotOlder) {
    struct Case {
        bool fake;
        const char* answer;
        const char* version;
    };
    for (const Case& c : {Case{false, nullptr, "0.18.2"}, Case{true, "tarnvex-host 0.19.0", "0.19.0"}}) {
        if (c.fake) install_fake();
        else install(test::program_path("tarnvex-host"));
        std::string before = installed_bytes();
        auto r = run({"upgrade"}, c.answer ? std::optional<std::string>(c.answer) : std::nullopt);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Helper v" + std::string(c.version) + " is installed. Use an installer newer than v" +
                             c.version + " to update.\n");
        EXPECT_EQ(installed_bytes(), before);
        EXPECT_FALSE(test::path_exists(backup_));
        expect_bin_clean();
    }
    // Run from the installed program itself.
    install(test::program_path("tarnvex-host"));
    // Here the running program and the upgrade target are the same file, and the equal release is
    // what refuses it.
    auto self = test::run_program(installed_, home_.path(), {"upgrade"});
    EXPECT_EQ(self.err, "Error: Helper v0.18.2 is installed. Use an installer newer than v0.18.2 to update.\n");
}

TEST_F(Upgrade, UpgradeFromChecksVersionAndDigest) {
    install_fake();
    struct Case {
        std::string installed_version, digest, error;
    };
    const Case refused[] = {
        {"0.18.0", sha256(host_), "Error: installed version changed\n"},
        {"0.18.1 ", sha256(host_), "Error: installed version changed\n"},
        {"0.18.1", upper(sha256(host_)), "Error: Helper package failed checksum verification.\n"},
        {"0.18.1", sha256(fake_), "Error: Helper package failed checksum verification.\n"},
    };
    for (const Case& c : refused) {
        auto r = run({"--upgrade-from", c.installed_version, c.digest});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.error) << c.installed_version << " " << c.digest;
        EXPECT_EQ(installed_bytes(), fake_);
        EXPECT_FALSE(test::path_exists(backup_));
    }
    // The same installation then accepts the right pair, so the refusals left nothing behind that
    // blocks a later upgrade.
    auto ok = run({"--upgrade-from", "0.18.1", sha256(host_)});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "tarnvex-host 0.18.2\n");
    EXPECT_EQ(installed_bytes(), host_);
    expect_bin_clean();
}

TEST_F(Upgrade, RollbackNeedsABackupOfThisInstallation) {
    install(test::program_path("tarnvex-host"));
    test::make_dir(join_path(home_.path(), ".tarnvex"));
    struct Case {
        std::string header;
        const char* error;
    };
    // The first header names another program as the installed one. The other two match this host
    // by digest but name 0.18.2 and 0.19.0, which are not older than the installed 0.18.2.
    const Case cases[] = {
        {"0.18.1 " + sha256(fake_) + " " + sha256("another program"), "Error: backup does not match this installation\n"},
        {"0.18.2 " + sha256(fake_) + " " + sha256(host_), "Error: previous version changed\n"},
        {"0.19.0 " + sha256(fake_) + " " + sha256(host_), "Error: previous version changed\n"},
    };
    for (const Case& c : cases) {
        test::write_text_file(backup_, c.header + "\n" + fake_);
        auto r = run({"rollback"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.error) << c.header;
        EXPECT_EQ(installed_bytes(), host_);
        EXPECT_TRUE(test::path_exists(backup_));
        expect_bin_clean();
    }
    // A backup the installed program does not answer to is restored and then refused: the old
    // program stays in place.
    test::write_text_file(backup_, "0.18.0 " + sha256(fake_) + " " + sha256(host_) + "\n" + fake_);
    auto r = run({"rollback"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: unexpected host release\n");
    EXPECT_EQ(installed_bytes(), host_);
    expect_bin_clean();
}

TEST_F(Upgrade, SecondUpdateFailsAtOnceWhileTheLockIsHeld) {
    install_fake();
    std::string state = join_path(home_.path(), ".tarnvex");
    test::make_dir(state);
    SpawnOptions o;
    o.program = test::test_program_path("tx-lock-holder");
    o.args = {"holder", state, "upgrade.lock"};
    o.env = test::profile_env(home_.path());
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    auto holder = spawn_process(o);
    ASSERT_TRUE(holder) << flatten(holder.error());
    std::byte buf[16];
    // This read blocks until the holder reports that it has the lock. Without it the first command
    // could run before the lock is taken and succeed.
    auto said = holder->stdout_pipe.read(buf);
    ASSERT_TRUE(said && *said > 0);

    for (const char* command : {"upgrade", "rollback"}) {
        auto r = run({command});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Another Helper update is running. Wait for it to finish and try again.\n");
    }
    EXPECT_EQ(installed_bytes(), fake_);
    holder->stdin_pipe.close();
    // Waiting for the holder to exit makes sure the lock is free before the upgrade below.
    EXPECT_EQ(holder->wait().value_or(-1), 0);

    auto r = run({"upgrade"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Upgrade, NeedsARealLocalBinFolder) {
    // An ordinary file takes the place of the folder, so the path exists but is not a directory.
    // Even the read-only --update-status has to refuse it.
    fs::remove_all(fs::u8path(bin_));
    test::write_text_file(bin_, "");
    for (const char* command : {"upgrade", "rollback", "--update-status"}) {
        auto r = run({command});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: expected a local bin directory\n") << command;
    }
}

}  // namespace
}  // namespace tarnvex
