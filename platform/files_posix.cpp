/*
 * Implements the file handle and the file operations with Linux system calls, turning errno into
 * an error value right after a failed call. Reading, writing and opening start again when a signal
 * interrupts them.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace tarnvex {

void FileHandle::close() {
    if (h_ >= 0) ::close(h_);
    // Marks the handle as closed, so a later close or the destructor does not close a descriptor
    // number that may have been reused.
    h_ = -1;
}

// May return fewer bytes than asked for before the end of the file, so callers that want
// everything must loop.
Result<std::size_t> FileHandle::read(std::span<std::byte> out) const {
    for (;;) {
        ssize_t n = ::read(h_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return fail(last_os_error());
    }
}

Status FileHandle::write_all(std::span<const std::byte> data) const {
    while (!data.empty()) {
        ssize_t n = ::write(h_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        // write may take only part of the data: if 4 of 10 bytes are taken, the next pass sends
        // the remaining 6.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status FileHandle::truncate(std::uint64_t size) const {
    if (::ftruncate(h_, static_cast<off_t>(size)) != 0) return fail(last_os_error());
    return {};
}

Status FileHandle::sync() const {
    if (::fsync(h_) != 0) return fail(last_os_error());
    return {};
}

Result<FileHandle> open_file(const std::string& path, const OpenOptions& o) {
    // O_CLOEXEC keeps the descriptor out of programs started later; O_NOCTTY stops an opened
    // terminal from becoming the controlling one.
    int flags = O_CLOEXEC | O_NOCTTY;
    if (o.read && o.write)
        flags |= O_RDWR;
    else if (o.write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    // create_new wins when both creation options are set; O_EXCL makes the check and the creation
    // one step.
    if (o.create_new)
        flags |= O_CREAT | O_EXCL;
    else if (o.create)
        flags |= O_CREAT;
    if (o.truncate) flags |= O_TRUNC;
    for (;;) {
        // The mode matters only when the file is created; an existing file keeps its permissions.
        int fd = ::open(path.c_str(), flags, o.executable ? 0755 : 0600);
        if (fd >= 0) return FileHandle(fd);
        if (errno == EINTR) continue;
        return fail(last_os_error());
    }
}

Result<EntryInfo> examine_no_follow(const std::string& path) {
    struct stat st;
    // lstat describes a link itself, where stat would follow it.
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
    EntryInfo info;
    info.directory = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.name_surrogate = S_ISLNK(st.st_mode);
    info.reparse_point = S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    return info;
}

Status create_new_empty(const std::string& path) {
    auto f = TX_TRY(open_file(path, {.read = false, .write = true, .create_new = true}));
    f.close();
    return {};
}

Status delete_file(const std::string& path) {
    // unlink refuses directories on Linux, which keeps the promise that only files are deleted.
    if (::unlink(path.c_str()) != 0) return fail(last_os_error());
    return {};
}

Status create_directory(const std::string& path) {
    // Only the owner gets access to the new folder.
    if (::mkdir(path.c_str(), 0700) != 0) return fail(last_os_error());
    return {};
}

Status replace_rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
    return {};
}

Status rename_no_replace(const std::string& from, const std::string& to) {
    // The kernel checks the target and renames in one step, so no other process can create it in
    // between. An existing target gives EEXIST, for which is_already_exists holds.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fail(last_os_error());
    return {};
}

}  // namespace tarnvex
