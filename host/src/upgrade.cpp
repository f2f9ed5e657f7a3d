/*
 * Replaces the installed host program with another one and can go back to the one before.
 * run_upgrade takes the update lock first and holds it to its end, reads the installed program,
 * then either installs its own executable after writing a backup, or installs the program held in
 * the backup. Both ways end in install_verified_helper, which stages the new and the old program
 * beside the installed one and swaps them by renaming. The digests in the backup's header tie it
 * to one pair of programs, so a backup left by an update that did not complete is refused later.
 */
#include "common/json_strict.h"
#include "host/src/upgrade.h"

#include <thread>
#include <vector>

#include "host/src/console.h"
#include "host/src/locks.h"
#include "host/src/state_dir.h"
#include "host/src/web_update.h"
#include "platform/env.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarnvex {

namespace {

constexpr std::string_view kProgramName = "tarnvex-host";
// Counts the header without its line break, which may therefore stand at index 191 at the latest.
constexpr std::size_t kMaxBackupHeader = 191;

#ifdef _WIN32
constexpr std::string_view kProgramSuffix = ".exe";
#else
constexpr std::string_view kProgramSuffix = "";
#endif
std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.remove_suffix(1);
    return s;
}

// A new file in dir whose name is prefix, six random characters and suffix, never an existing one.
Result<std::pair<std::string, FileHandle>> create_unique(const std::string& dir, std::string_view prefix,
                                                         std::string_view suffix, bool executable) {
    // Only a name that is already taken leads to another try, and after nine tries (attempt 0 to
    // 8) that error is returned as well. create_new is what keeps an existing file from being
    // overwritten.
    for (int attempt = 0;; ++attempt) {
        // temp_file_name() is ".tmp" and the six random characters.
        std::string random = TX_TRY(temp_file_name()).substr(4);
        std::string path = join_path(dir, std::string(prefix) + random + std::string(suffix));
        auto opened = open_file(path, {.read = false, .write = true, .create_new = true, .executable = executable});
        if (opened) return std::pair{std::move(path), std::move(*opened)};
        if (!is_already_exists(opened.error()) || attempt >= 8) return fail(opened.error());
    }
}

// The sync comes before any rename by the callers, so that a file does not get its final name
// while its content is still unwritten.
Status write_synced(const FileHandle& file, std::string_view a, std::string_view b = {}) {
    TX_TRY(file.write_all(a));
    if (!b.empty()) TX_TRY(file.write_all(b));
    return file.sync();
}

// Nothing is escaped here, so installed must be plain version text without quotes or backslashes.
std::string status_json(std::string_view installed, const std::optional<ReleaseVersion>& previous) {
    std::string out = "{\"installed\":\"" + std::string(installed) + "\",\"previous\":";
    out += previous ? "\"" + fmt_version(*previous) + "\"" : "null";
    out += "}\n";
    return out;
}

}  // namespace

UpdateLock::~UpdateLock() {
    if (file_.valid()) (void)unlock_file(file_);
}

Result<UpdateLock> lock_update(const std::string& state_dir) {
    auto file = open_lock_file(join_path(state_dir, "upgrade.lock"), true);
    if (!file) return fail("Cannot open the Helper update lock for this account: " + flatten(file.error()));
    auto locked = lock_exclusive_in_turn(state_dir, *file);
    // A lock held elsewhere gets its own message, because waiting helps there and not with other
    // errors. On either failure no UpdateLock exists yet, and the file is simply closed.
    if (!locked) {
        if (is_would_block(locked.error()))
            return fail("Another Helper update is running. Wait for it to finish and try again.");
        return fail("Cannot lock the Helper update file: " + flatten(locked.error()));
    }
    return UpdateLock(std::move(*file));
}

// Only the folder is examined. The program itself may be missing, which callers find out when they
// read it.
Result<std::string> installed_host_path() {
    auto home = TX_TRY(home_dir());
    std::string bin = join_path(join_path(home, ".local"), "bin");
    auto info = TX_TRY(examine_no_follow(bin));
    if (!info.directory || info.name_surrogate) return fail("expected a local bin directory");
    return join_path(bin, std::string(kProgramName) + std::string(kProgramSuffix));
}

Result<std::string> read_host_package(const std::string& path) {
    auto info = TX_TRY(examine_no_follow(path));
    // The size is checked before the buffer is allocated, so a huge file costs no memory.
    if (info.directory || info.name_surrogate || info.size < 1 || info.size > kMaxHostPackage)
        return fail("expected a regular host package");
    auto file = TX_TRY(open_file(path, {.read = true}));
    std::string bytes;
    // For a file of 10 bytes the buffer holds 11. An unchanged file gives 10 bytes and then 0, a
    // grown one fills all 11, and a shrunk one stops below 10; the last two fail the comparison
    // with info.size.
    bytes.resize(static_cast<std::size_t>(info.size) + 1);
    std::size_t got = 0;
    // One byte more than expected is asked for, so that a file that grew is noticed.
    while (got < bytes.size()) {
        auto n = TX_TRY(file.read(std::as_writable_bytes(std::span(bytes.data() + got, bytes.size() - got))));
        if (n == 0) break;
        got += n;
    }
    if (got != info.size) return fail("host package changed");
    bytes.resize(got);
    return bytes;
}

Result<ReleaseVersion> host_version(const std::string& path) {
    SpawnOptions o;
    o.program = path;
    o.args = {"--version"};
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    auto child = TX_TRY(spawn_process(o));
    // Standard error is drained beside standard output so that neither pipe can fill up.
    Result<std::string> err_text = std::string();
    std::thread err_reader([&] {
        // An exception that left the thread function would end the whole process, so it is turned
        // into an error result.
        try {
            err_text = read_all(child.stderr_pipe);
        } catch (...) {
            err_text = fail("reading the program's error output failed");
        }
    });
    auto out = read_all(child.stdout_pipe);
    // If standard output cannot be read, the child is killed so that its error pipe closes and the
    // join below can return.
    if (!out) (void)child.kill();
    // err_text is written by the thread and may be read only after this join.
    err_reader.join();
    child.stdout_pipe.close();
    child.stderr_pipe.close();
    // The child is waited for on every path from here, and only then are the collected errors
    // looked at.
    auto code = child.wait();
    if (!out) return fail(out.error());
    if (!code) return fail(code.error());
    if (!err_text) return fail(err_text.error());
    if (!json::valid_utf8(*out)) return fail("host version output is not UTF-8");
    std::string_view text = trim_end(*out);
    constexpr std::string_view prefix = "tarnvex-host ";
    std::optional<ReleaseVersion> version;
    // An answer of "tarnvex-host 0.18.1" and a line break is trimmed, loses its 13-byte prefix and
    // leaves "0.18.1" to parse. A non-zero exit code leaves version empty even when the text is
    // right.
    if (*code == 0 && text.starts_with(prefix)) version = parse_version(text.substr(prefix.size()));
    if (!version) return fail("host version check failed");
    return *version;
}

Status verify_host_binary(const std::string& path, const ReleaseVersion& version, std::string_view digest) {
    auto bytes = TX_TRY(read_host_package(path));
    // The digest comes first, so a file with other bytes is never run.
    if (TX_TRY(sha256_hex(bytes)) != digest) return fail("unexpected host release");
    if (TX_TRY(host_version(path)) != version) return fail("unexpected host release");
    return {};
}

StagedFile::~StagedFile() {
    if (!path_.empty()) (void)delete_file(path_);
}

Status StagedFile::move_over(const std::string& target) {
    TX_TRY(replace_rename(path_, target));
    // Cleared only after the rename succeeded; after a failed one the destructor still deletes the
    // staged file.
    path_.clear();
    return {};
}

Result<StagedFile> stage_host(const std::string& dir, std::string_view bytes) {
    auto created = TX_TRY(create_unique(dir, ".tarnvex-", kProgramSuffix, true));
    StagedFile staged(std::move(created.first));
    // Declared after the staged file, so that it is closed before a failure removes the file.
    FileHandle file = std::move(created.second);
    TX_TRY(write_synced(file, bytes));
    // Linux refuses to run a program that is still open for writing, and callers run the staged
    // file.
    file.close();
    auto back = TX_TRY(read_host_package(staged.path()));
    if (back != bytes) return fail("staged package mismatch");
    return staged;
}

Status write_backup(const std::string& state_dir, const ReleaseVersion& version, std::string_view previous,
                    std::string_view next) {
    // The version and the first digest describe the program being saved, the second digest the one
    // about to replace it.
    std::string header =
        fmt_version(version) + " " + TX_TRY(sha256_hex(previous)) + " " + TX_TRY(sha256_hex(next)) + "\n";
    auto created = TX_TRY(create_unique(state_dir, ".tmp", "", false));
    // Removed on every failure; cleared once renamed into place.
    StagedFile temporary(std::move(created.first));
    FileHandle file = std::move(created.second);
    TX_TRY(write_synced(file, header, previous));
    file.close();
    return temporary.move_over(join_path(state_dir, kBackupName));
}

Result<Backup> read_backup(const std::string& state_dir, std::string_view installed) {
    std::string bytes = TX_TRY(read_host_package(join_path(state_dir, kBackupName)));
    // Only the first 192 bytes are searched, and the first line break ends the header; later ones
    // belong to the program.
    auto newline = std::string_view(bytes).substr(0, kMaxBackupHeader + 1).find('\n');
    if (newline == std::string_view::npos) return fail("invalid backup");
    std::string_view header = std::string_view(bytes).substr(0, newline);
    if (!json::valid_utf8(header)) return fail("invalid backup");
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        auto space = header.find(' ', start);
        // For the last field space is npos, and substr cuts the oversized length at the end of the
        // header. Two spaces in a row give an empty field, so fields has at least one entry.
        fields.push_back(header.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    auto version = parse_version(fields[0]);
    if (!version) return fail("invalid backup version");
    Backup backup{*version, bytes.substr(newline + 1)};
    // The field count is tested first because the other tests index fields 1 and 2. An empty
    // program is refused even if its digest is right.
    if (fields.size() != 3 || backup.program.empty() || fields[1] != TX_TRY(sha256_hex(backup.program)) ||
        fields[2] != TX_TRY(sha256_hex(installed)))
        return fail("backup does not match this installation");
    return backup;
}

Status install_verified_helper(const std::string& installed_path, std::string_view previous, std::string_view next,
                               const ReleaseVersion& version) {
    std::string bin = parent_path(installed_path);
    if (bin.empty()) return fail("missing bin");
    std::string next_digest = TX_TRY(sha256_hex(next));
    // Staging in the program's own folder keeps the later rename within one folder.
    auto staged = TX_TRY(stage_host(bin, next));
    TX_TRY(verify_host_binary(staged.path(), version, next_digest));
    // The way back is prepared before anything is replaced: restoring then needs just a rename,
    // not free space for a new copy.
    auto restore = TX_TRY(stage_host(bin, previous));
    // Anything that changed the installed program since it was read (without taking the update
    // lock) stops the replacement.
    if (TX_TRY(read_host_package(installed_path)) != previous) return fail("installed helper changed");
    if (!staged.move_over(installed_path))
        return fail("cannot replace the host executable. Stop any running agent and retry");
    // On success restore goes out of scope with its path still set, which deletes the unused copy.
    if (verify_host_binary(installed_path, version, next_digest)) return {};
    if (!restore.move_over(installed_path)) return fail("automatic restore failed. Check the host installation");
    // A successful restore is still reported as a failure, since the requested program is not
    // installed.
    if (TX_TRY(read_host_package(installed_path)) == previous)
        return fail("new helper failed verification. Previous helper restored");
    return fail("automatic restore verification failed");
}

Status run_upgrade(const std::optional<std::string>& expected_installed,
                   const std::optional<std::string>& expected_digest,
                   const std::optional<std::string>& rollback_marker) {
    auto dir = TX_TRY(open_state_dir());
    // Taken before the installed program is read, so that another holder of the lock cannot change
    // it between the reading and the replacement.
    auto lock = TX_TRY(lock_update(dir));
    auto installed_path = TX_TRY(installed_host_path());
    auto installed = TX_TRY(read_host_package(installed_path));
    auto installed_version = TX_TRY(host_version(installed_path));
    // An expected version that does not parse is none, which equals no version, so it is refused
    // too.
    if (expected_installed && parse_version(*expected_installed) != installed_version)
        return fail("installed version changed");

    ReleaseVersion now_installed;
    if (!rollback_marker) {
        auto own = parse_version(kReleaseVersionText);
        if (!own) return fail("invalid release");
        // The running executable is itself the package to install.
        auto next = TX_TRY(read_host_package(TX_TRY(own_executable_path())));
        if (!(*own > installed_version)) {
            std::string v = fmt_version(installed_version);
            return fail("Helper v" + v + " is installed. Use an installer newer than v" + v + " to update.");
        }
        if (expected_digest && *expected_digest != TX_TRY(sha256_hex(next)))
            return fail("Helper package failed checksum verification.");
        // Written before the replacement. If the installation then fails and the old program
        // stays, the second digest in this backup does not match it, and read_backup refuses a
        // rollback.
        TX_TRY(write_backup(dir, installed_version, installed, next));
        // The backup stays, so that a later rollback can use it.
        TX_TRY(install_verified_helper(installed_path, installed, next, *own));
        now_installed = *own;
    } else {
        auto backup = TX_TRY(read_backup(dir, installed));
        if (!(backup.version < installed_version)) return fail("previous version changed");
        // An empty marker accepts whatever older version the backup holds; any other text must
        // parse to exactly that version.
        if (!rollback_marker->empty() && parse_version(*rollback_marker) != backup.version)
            return fail("previous version changed");
        TX_TRY(install_verified_helper(installed_path, installed, backup.program, backup.version));
        // Reached only after the old program is in place and checked, so a failed rollback keeps
        // its backup.
        TX_TRY(remove_backup());
        now_installed = backup.version;
    }
    print_out("tarnvex-host " + fmt_version(now_installed) + "\n");
    return {};
}

Status print_update_status() {
    auto dir = TX_TRY(open_state_dir());
    auto installed = TX_TRY(read_host_package(TX_TRY(installed_host_path())));
    // Every reason for an unusable backup, a missing file or a mismatch alike, is shown as no
    // previous version. The installed bytes serve only for this match.
    auto backup = read_backup(dir, installed);
    print_out(status_json(kReleaseVersionText, backup ? std::optional(backup->version) : std::nullopt));
    return {};
}

Status remove_backup() {
    auto dir = TX_TRY(open_state_dir());
    auto removed = delete_file(join_path(dir, kBackupName));
    if (!removed && !is_not_found(removed.error())) return removed;
    return {};
}

}  // namespace tarnvex
