// The steps of upgrade and rollback, with a stand-in program for the other release.
#include "host/src/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/src/state_dir.h"
#include "host/src/web_update.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

std::string exe(std::string name) {
#ifdef _WIN32
    name += ".exe";
#endif
    return name;
}

// Sets process environment variables for one test and puts the old values back.
class EnvScope {
public:
    void set(const char* name, std::optional<std::string> value) {
        // The old value is noted on each call, also when the same name is set again.
        saved_.emplace_back(name, get_env(name));
        set_env(name, value);
    }
    ~EnvScope() {
        // Going backwards makes the oldest value win. If a variable was unset and a test set it to
        // A and then B, saved_ holds none and A; A is put back first and none last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
    }

private:
    // The names are kept as pointers, so callers must pass strings that outlive this object, such
    // as literals.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Gives each test a home of its own with an empty .local/bin and a state folder path below the
// same home. No host is installed at the start; a test that needs one writes it to installed_.
class UpgradeSteps : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = join_path(join_path(home_.path(), ".local"), "bin");
        fs::create_directories(fs::u8path(bin_));
        installed_ = join_path(bin_, exe("tarnvex-host"));
        fake_ = test::read_text_file(test::test_program_path("tx-fake-host")).value_or("");
        ASSERT_FALSE(fake_.empty());
        env_.set("USERPROFILE", home_.path());
        env_.set("LOCALAPPDATA", home_.path());
        env_.set("FAKE_HOST_ANSWER", std::nullopt);
        env_.set("FAKE_HOST_EXIT", std::nullopt);
        env_.set("FAKE_HOST_STAGED_ONLY", std::nullopt);
    }
    // A runnable copy of the stand-in under the given name in bin.
    std::string place_fake(const std::string& name) {
        std::string path = join_path(bin_, name);
        // copy_file takes over the file's attributes as well as its bytes, which keeps the copy
        // runnable.
        fs::copy_file(fs::u8path(test::test_program_path("tx-fake-host")), fs::u8path(path),
                      fs::copy_options::overwrite_existing);
        return path;
    }
    std::vector<std::string> bin_entries() {
        std::vector<std::string> names;
        // The order of a directory listing is unspecified, so the tests compare this result only
        // with an empty list or a single name.
        for (auto& e : fs::directory_iterator(fs::u8path(bin_))) names.push_back(e.path().filename().string());
        return names;
    }
    std::string state() { return join_path(home_.path(), ".tarnvex"); }

    test::TempDir home_;
    // Declared after home_ and so destroyed before it: the variables get their old values back
    // while the temporary folder they point to still exists.
    EnvScope env_;
    std::string bin_, installed_, fake_;
};

TEST_F(UpgradeSteps, VersionAnswerMustBeExact) {
    std::string fake = place_fake(exe("tarnvex-host"));
    struct Case {
        const char* answer;
        const char* exit_code;
        std::optional<ReleaseVersion> version;
    };
    // The second case ends in a space and a tab, which are trimmed, and has the largest 32-bit
    // number as its first part. The third has a perfect answer but exit code 3. With two spaces
    // after the name, the text left to parse starts with a space and is refused, as are a missing
    // part and a leading zero.
    const Case cases[] = {
        {"tarnvex-host 0.18.1", "0", ReleaseVersion{0, 18, 1}},
        {"tarnvex-host 4294967295.0.7 \t", "0", ReleaseVersion{4294967295u, 0, 7}},
        {"tarnvex-host 0.18.1", "3", std::nullopt},
        {"Tarnvex-host 0.18.1", "0", std::nullopt},
        {"tarnvex-host  0.18.1", "0", std::nullopt},
        {"tarnvex-host 0.18", "0", std::nullopt},
        {"tarnvex-host 0.018.1", "0", std::nullopt},
        {"quenmark 0.18.1", "0", std::nullopt},
    };
    for (const Case& c : cases) {
        env_.set("FAKE_HOST_ANSWER", c.answer);
        env_.set("FAKE_HOST_EXIT", c.exit_code);
        auto v = host_version(fake);
        if (c.version) {
            ASSERT_TRUE(v) << c.answer << ": " << flatten(v.error());
            EXPECT_EQ(*v, *c.version) << c.answer;
        } else {
            ASSERT_FALSE(v) << c.answer;
            EXPECT_EQ(v.error().message, "host version check failed") << c.answer;
        }
    }
    // A version that would otherwise parse is followed by a byte that cannot occur in UTF-8.
    env_.set("FAKE_HOST_ANSWER", "tarnvex-host 0.18.1 \xff");
    env_.set("FAKE_HOST_EXIT", "0");
    EXPECT_FALSE(host_version(fake));
    auto missing = host_version(join_path(bin_, exe("absent")));
    EXPECT_FALSE(missing);
}

TEST_F(UpgradeSteps, HostPackageSizeLimits) {
    std::string empty = join_path(bin_, "empty");
    test::write_text_file(empty, "");
    std::string big = join_path(bin_, "big");
    {
        // Sparse: the size alone is refused, nothing is read.
        std::ofstream f(fs::u8path(big), std::ios::binary);
    }
    // One byte over the limit of 64 << 20, which is 67108864.
    fs::resize_file(fs::u8path(big), kMaxHostPackage + 1);
    std::string largest = join_path(bin_, "largest");
    {
        std::ofstream f(fs::u8path(largest), std::ios::binary);
    }
    // Exactly the limit must still be read whole, though the reader's buffer is then one byte
    // larger than the limit.
    fs::resize_file(fs::u8path(largest), kMaxHostPackage);
    // A folder gets the same message as a file of a wrong size, because one condition covers them
    // all.
    for (const std::string& path : {empty, big, bin_}) {
        auto r = read_host_package(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, "expected a regular host package") << path;
    }
    auto r = read_host_package(largest);
    ASSERT_TRUE(r) << flatten(r.error());
    EXPECT_EQ(r->size(), kMaxHostPackage);
    EXPECT_FALSE(read_host_package(join_path(bin_, "absent")));
}

TEST_F(UpgradeSteps, LocalBinMustBeARealDirectory) {
    auto ok = installed_host_path();
    ASSERT_TRUE(ok) << flatten(ok.error());
    EXPECT_EQ(*ok, installed_);
    // The same path is tried as a folder, as a plain file and finally as nothing at all. The last
    // case also shows that the folder is not created on the way.
    fs::remove_all(fs::u8path(bin_));
    test::write_text_file(bin_, "not a folder");
    auto file = installed_host_path();
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "expected a local bin directory");
    fs::remove(fs::u8path(bin_));
    EXPECT_FALSE(installed_host_path());
}

TEST_F(UpgradeSteps, BackupHeaderChecks) {
    // Creates the state folder, which write_backup expects to find.
    ASSERT_TRUE(open_state_dir());
    const std::string installed = "installed program bytes";
    const std::string previous = "previous program bytes";
    ASSERT_TRUE(write_backup(state(), {0, 18, 1}, previous, installed));
    // The backup is written under a temporary name first; none may remain after the rename.
    EXPECT_EQ(test::count_temporary_files(state()), 0);
    auto file = test::read_text_file(join_path(state(), "previous-host.bin")).value();
    EXPECT_EQ(file, "0.18.1 " + sha256_hex(previous).value() + " " + sha256_hex(installed).value() + "\n" + previous);
    auto backup = read_backup(state(), installed);
    ASSERT_TRUE(backup) << flatten(backup.error());
    EXPECT_EQ(backup->version, (ReleaseVersion{0, 18, 1}));
    EXPECT_EQ(backup->program, previous);

    const std::string p = sha256_hex(previous).value(), i = sha256_hex(installed).value();
    struct Case {
        std::string content;
        const char* error;
    };
    // Each entry spoils one thing in an otherwise good backup. The one without a program carries
    // the right digest of nothing and is still refused, and digests in capitals do not match. With
    // 200 spaces the line break stands at index 206, beyond the 192 bytes searched, and the last
    // entry has no line break at all.
    const Case cases[] = {
        {"0.18.1 " + p + " " + sha256_hex("other").value() + "\n" + previous, "backup does not match this installation"},
        {"0.18.1 " + sha256_hex("other").value() + " " + i + "\n" + previous, "backup does not match this installation"},
        {"0.18.1 " + p + " " + i + " extra\n" + previous, "backup does not match this installation"},
        {"0.18.1 " + p + "\n" + previous, "backup does not match this installation"},
        {"0.18.1 " + sha256_hex("").value() + " " + i + "\n", "backup does not match this installation"},
        {"0.18.1 " + p + " " + upper(i) + "\n" + previous, "backup does not match this installation"},
        {"0.18 " + p + " " + i + "\n" + previous, "invalid backup version"},
        {"0.18.1" + std::string(200, ' ') + "\n" + previous, "invalid backup"},
        {"0.18.1 \xff" + p + " " + i + "\n" + previous, "invalid backup"},
        {previous, "invalid backup"},
    };
    for (const Case& c : cases) {
        test::write_text_file(join_path(state(), "previous-host.bin"), c.content);
        auto r = read_backup(state(), installed);
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error().message, c.error) << c.content;
    }
    // The line break may follow a header of 191 bytes, not of 192.
    std::string header = "0.18.1 " + p + " " + i;
    // The good header is 136 bytes: 6 for the version, 64 for each digest and 2 spaces. Padding
    // with 55 spaces gives 191, where the line break is found but the extra empty fields cause a
    // mismatch; 56 spaces push it just out of the searched range.
    for (std::size_t size : {191u, 192u}) {
        test::write_text_file(join_path(state(), "previous-host.bin"),
                              header + std::string(size - header.size(), ' ') + "\n" + previous);
        auto r = read_backup(state(), installed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, size == 191 ? "backup does not match this installation" : "invalid backup");
    }

    ASSERT_TRUE(remove_backup());
    // The second call finds no file and must succeed as well.
    ASSERT_TRUE(remove_backup());
    auto none = read_backup(state(), installed);
    ASSERT_FALSE(none);
    EXPECT_TRUE(is_not_found(none.error()));
}

TEST_F(UpgradeSteps, StagedFilesAreRemovedUnlessMoved) {
    {
        auto staged = stage_host(bin_, fake_);
        ASSERT_TRUE(staged) << flatten(staged.error());
        // The one extra character skipped is the separator between the folder and the name.
        std::string name = staged->path().substr(bin_.size() + 1);
        EXPECT_TRUE(name.starts_with(".tarnvex-")) << name;
        EXPECT_EQ(name.size(), exe(".tarnvex-XXXXXX").size()) << name;
        // The staged copy runs.
        auto v = host_version(staged->path());
        ASSERT_TRUE(v) << flatten(v.error());
        EXPECT_EQ(*v, (ReleaseVersion{0, 18, 1}));
    }
    // The staged file went out of scope with the block above, without having been moved.
    EXPECT_TRUE(bin_entries().empty());
    {
        auto staged = stage_host(bin_, fake_);
        ASSERT_TRUE(staged);
        // After the move the destructor has no path left, so the block's end must not delete the
        // installed program.
        ASSERT_TRUE(staged->move_over(installed_));
    }
    EXPECT_EQ(bin_entries(), std::vector<std::string>{exe("tarnvex-host")});
    EXPECT_EQ(test::read_text_file(installed_), fake_);
}

TEST_F(UpgradeSteps, FailedCheckAfterReplacementRestoresThePrevious) {
    // Plain text is enough here, because the previous program is compared by its bytes and not
    // run.
    const std::string previous = "the previous program";
    test::write_text_file(installed_, previous);
    // The stand-in answers its version only under a staged name: the staged copy passes, the
    // installed one fails.
    env_.set("FAKE_HOST_STAGED_ONLY", "1");
    auto r = install_verified_helper(installed_, previous, fake_, {0, 18, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "new helper failed verification. Previous helper restored");
    EXPECT_EQ(test::read_text_file(installed_), previous);
    // No staged name is left: the new copy was moved into place, and the restored one was moved
    // over it.
    EXPECT_EQ(bin_entries(), std::vector<std::string>{exe("tarnvex-host")});
}

TEST_F(UpgradeSteps, StagedCopyIsCheckedBeforeAnythingIsReplaced) {
    const std::string previous = "the previous program";
    test::write_text_file(installed_, previous);
    struct Case {
        const char* answer;
        const char* error;
    };
    // A wrong version answer, and an answer that is no version at all.
    for (const Case& c : {Case{"tarnvex-host 0.18.3", "unexpected host release"},
                          Case{"tarnvex-host", "host version check failed"}}) {
        env_.set("FAKE_HOST_ANSWER", c.answer);
        auto r = install_verified_helper(installed_, previous, fake_, {0, 18, 1});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(test::read_text_file(installed_), previous);
        EXPECT_EQ(bin_entries(), std::vector<std::string>{exe("tarnvex-host")});
    }
    // The installed program no longer holds the bytes read at the start.
    env_.set("FAKE_HOST_ANSWER", std::nullopt);
    // The staged copy passes its checks here, and the comparison just before the replacement is
    // what fails.
    auto changed = install_verified_helper(installed_, "what was read earlier", fake_, {0, 18, 1});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "installed helper changed");
    EXPECT_EQ(test::read_text_file(installed_), previous);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{exe("tarnvex-host")});

    // The right previous bytes now go through in the same folder, which shows that the failed
    // attempts left nothing in the way.
    auto done = install_verified_helper(installed_, previous, fake_, {0, 18, 1});
    ASSERT_TRUE(done) << flatten(done.error());
    EXPECT_EQ(test::read_text_file(installed_), fake_);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{exe("tarnvex-host")});
    // A bare file name has no parent folder to stage in, and this is refused before anything is
    // written.
    EXPECT_EQ(install_verified_helper("tarnvex-host", previous, fake_, {0, 18, 1}).error().message, "missing bin");
}

}  // namespace
}  // namespace tarnvex
