/*
 * Implements the file operations on Win32 calls: paths are widened to UTF-16, the wide API is
 * called, and a failure comes back as an error built from the system's last error code. FileHandle
 * methods work at the handle's current file position, so reads, writes and truncation through one
 * handle affect each other. The path functions keep no state between calls.
 */
#include <windows.h>

#include "platform/files.h"
#include "platform/wide.h"

namespace tarnvex {

// Resetting the handle makes a second close harmless; without it the same value would be closed
// again, perhaps after the system had given it to another file.
void FileHandle::close() {
    if (valid()) CloseHandle(h_);
    h_ = invalid_value();
}

// Returns 0 at the end of input. For a pipe whose writer has gone, ReadFile reports an error
// instead, so those codes are turned into 0 too. One call reads at most 1 GiB, and a short count
// is normal.
Result<std::size_t> FileHandle::read(std::span<std::byte> out) const {
    DWORD got = 0;
    DWORD want = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
    if (!ReadFile(h_, out.data(), want, &got, nullptr)) {
        // Fetched at once, since a later system call could overwrite the code.
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(os_error(err));
    }
    return static_cast<std::size_t>(got);
}

Status FileHandle::write_all(std::span<const std::byte> data) const {
    while (!data.empty()) {
        DWORD put = 0;
        // WriteFile takes a 32-bit length, so a plain cast of exactly 4 GiB would give 0. With the
        // cap, 2.5 GiB goes out in at least three calls of 1, 1 and 0.5 GiB. After a failure, the
        // parts already written stay in the file.
        DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(h_, data.data(), want, &put, nullptr)) return fail(last_os_error());
        data = data.subspan(put);
    }
    return {};
}

// SetEndOfFile cuts or extends the file at the current position, so the position has to move
// first. It stays at `size` afterwards, and the next read or write starts there.
Status FileHandle::truncate(std::uint64_t size) const {
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h_, pos, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) return fail(last_os_error());
    return {};
}

Status FileHandle::sync() const {
    if (!FlushFileBuffers(h_)) return fail(last_os_error());
    return {};
}

Result<FileHandle> open_file(const std::string& path, const OpenOptions& o) {
    DWORD access = 0;
    if (o.read) access |= GENERIC_READ;
    if (o.write) access |= GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    // The order of these tests sets the priority: create_new wins over create and truncate.
    // `create` alone opens an existing file with its content kept, as lock files need.
    // TRUNCATE_EXISTING requires write access, so `truncate` without `write` fails.
    if (o.create_new)
        disposition = CREATE_NEW;
    else if (o.create && o.truncate)
        disposition = CREATE_ALWAYS;
    else if (o.create)
        disposition = OPEN_ALWAYS;
    else if (o.truncate)
        disposition = TRUNCATE_EXISTING;
    std::wstring wpath = widen(path);
    // A null security descriptor pointer: the handle is not inheritable.
    HANDLE h = CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
    return FileHandle(h);
}

// Describes the entry itself, so a link is reported as a reparse point and not as its target.
// FILE_FLAG_OPEN_REPARSE_POINT stops the system from following it, and FILE_FLAG_BACKUP_SEMANTICS
// is needed to open a directory at all.
Result<EntryInfo> examine_no_follow(const std::string& path) {
    std::wstring wpath = widen(path);
    HANDLE h = CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
    // Takes ownership right away, so the early returns below close the handle.
    FileHandle owner(h);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return fail(last_os_error());
    FILE_STANDARD_INFO std_info{};
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &std_info, sizeof std_info))
        return fail(last_os_error());
    EntryInfo info;
    info.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.reparse_point = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info.reparse_tag = info.reparse_point ? tag.ReparseTag : 0;
    // This bit marks tags whose entry stands for another name. A symbolic link's tag, 0xA000000C,
    // has it set; a reparse point without it is a file or folder with special storage.
    info.name_surrogate = info.reparse_point && (tag.ReparseTag & 0x20000000u) != 0;
    info.regular = !info.directory && !info.reparse_point;
    info.size = static_cast<std::uint64_t>(std_info.EndOfFile.QuadPart);
    return info;
}

// The existence check and the creation are one step in the system, so of several processes racing
// for the same path only one succeeds.
Status create_new_empty(const std::string& path) {
    auto f = TX_TRY(open_file(path, {.read = false, .write = true, .create_new = true}));
    f.close();
    return {};
}

Status delete_file(const std::string& path) {
    std::wstring wpath = widen(path);
    if (!DeleteFileW(wpath.c_str())) return fail(last_os_error());
    return {};
}

Status create_directory(const std::string& path) {
    std::wstring wpath = widen(path);
    // Inherits the rights of the parent folder, which under LOCALAPPDATA are the user's own.
    if (!CreateDirectoryW(wpath.c_str(), nullptr)) return fail(last_os_error());
    return {};
}

// The write-through flag holds the call back until the move has reached the disk. Copying is not
// allowed by the flags, so a move to another volume fails.
Status replace_rename(const std::string& from, const std::string& to) {
    std::wstring f = widen(from), t = widen(to);
    if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(last_os_error());
    return {};
}

// Without the replace flag an existing target makes the call fail, and both files stay as they
// were.
Status rename_no_replace(const std::string& from, const std::string& to) {
    std::wstring f = widen(from), t = widen(to);
    if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(last_os_error());
    return {};
}

}  // namespace tarnvex
