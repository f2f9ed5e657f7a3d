// Upgrade and rollback of the installed host, with its backup in the state folder. Every program
// is put in place only after its digest and its own --version answer were checked, and a failed
// check after the replacement restores the previous program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/helpers.h"
#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

inline constexpr std::uint64_t kMaxHostPackage = 64u << 20;
inline constexpr std::string_view kBackupName = "previous-host.bin";

// upgrade.lock, held exclusively for a whole upgrade, rollback or web update; released (unlocked,
// then closed) when it goes.
class UpdateLock {
public:
    explicit UpdateLock(FileHandle file) : file_(std::move(file)) {}
    UpdateLock(UpdateLock&&) noexcept = default;
    UpdateLock& operator=(UpdateLock&&) = delete;
    ~UpdateLock();

private:
    FileHandle file_;
};

// Takes upgrade.lock in the state folder without waiting.
Result<UpdateLock> lock_update(const std::string& state_dir);

// home/.local/bin/tarnvex-host (".exe" on Windows); .local/bin must be a real directory.
Result<std::string> installed_host_path();
// The bytes of a program file: not a directory nor a link, 1 byte to 64 MiB, read whole.
Result<std::string> read_host_package(const std::string& path);
// Runs the program with --version and reads "tarnvex-host VERSION" from it.
Result<ReleaseVersion> host_version(const std::string& path);
// The file must hold the bytes with this digest and answer this version.
Status verify_host_binary(const std::string& path, const ReleaseVersion& version, std::string_view digest);

// A program written beside the installed one, removed when dropped unless it was moved into place.
class StagedFile {
public:
    explicit StagedFile(std::string path) : path_(std::move(path)) {}
    StagedFile(StagedFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();
    const std::string& path() const { return path_; }
    // Moves the file over target (replacing it); once moved it is no longer removed.
    Status move_over(const std::string& target);

private:
    std::string path_;
};

// Writes the bytes to a new ".tarnvex-XXXXXX" program in dir, flushes them and reads them back.
Result<StagedFile> stage_host(const std::string& dir, std::string_view bytes);

struct Backup {
    ReleaseVersion version;
    std::string program;
};

// previous-host.bin: "VERSION PREVIOUS-DIGEST NEW-DIGEST\n" and the previous program's bytes.
Status write_backup(const std::string& state_dir, const ReleaseVersion& version, std::string_view previous,
                    std::string_view next);
// The backup, which must name the installed bytes as the program that replaced it.
Result<Backup> read_backup(const std::string& state_dir, std::string_view installed);

// Replaces the installed program (still holding `previous`) with `next`, checked before and after;
// restores `previous` when the installed copy fails its check.
Status install_verified_helper(const std::string& installed_path, std::string_view previous, std::string_view next,
                               const ReleaseVersion& version);

// upgrade: all none; rollback: rollback_marker empty; --upgrade-from A B: (A, B, none);
// --rollback-from A B: (A, none, B).
Status run_upgrade(const std::optional<std::string>& expected_installed,
                   const std::optional<std::string>& expected_digest,
                   const std::optional<std::string>& rollback_marker);

// {"installed":"0.18.2","previous":"0.18.1"} or with "previous":null.
Status print_update_status();

// Deletes previous-host.bin; a missing file is success.
Status remove_backup();

}  // namespace tarnvex
