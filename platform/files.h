// Files: owned handles, the no-follow examination, create-new, delete, both kinds of rename and
// the temporary-file-then-rename writer. Paths are UTF-8. Handles are never inherited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

class FileHandle {
public:
#ifdef _WIN32
    using Native = void*;
    static Native invalid_value() { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }
#else
    using Native = int;
    static constexpr Native invalid_value() { return -1; }
#endif
    FileHandle() = default;
    explicit FileHandle(Native h) : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& o) noexcept : h_(o.release()) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            close();
            h_ = o.release();
        }
        return *this;
    }
    ~FileHandle() { close(); }

    bool valid() const { return h_ != invalid_value() && h_ != Native{}; }
    Native get() const { return h_; }
    Native release() {
        Native h = h_;
        h_ = invalid_value();
        return h;
    }
    void close();

    // Reads up to out.size() bytes; 0 means end of file.
    Result<std::size_t> read(std::span<std::byte> out) const;
    Status write_all(std::span<const std::byte> data) const;
    Status write_all(std::string_view text) const {
        return write_all(std::as_bytes(std::span(text.data(), text.size())));
    }
    Status truncate(std::uint64_t size) const;
    // Flushes what was written to the disk (fsync, FlushFileBuffers).
    Status sync() const;

private:
    Native h_ = invalid_value();
};

struct OpenOptions {
    bool read = true;
    bool write = false;
    bool create = false;      // create when missing
    bool create_new = false;  // fail when it exists
    bool truncate = false;
    bool executable = false;  // Linux: a new file gets the execute bits (umask applies)
};

// Opens a file. On Windows with full read, write and delete sharing.
Result<FileHandle> open_file(const std::string& path, const OpenOptions& options);

struct EntryInfo {
    bool directory = false;
    bool regular = false;
    // A symbolic link or junction (a reparse point whose tag has the name-surrogate bit).
    bool name_surrogate = false;
    // Any reparse point on Windows; on Linux a symbolic link or a socket, the entries that the
    // agent's socket check treats the same way.
    bool reparse_point = false;
    std::uint32_t reparse_tag = 0;
    std::uint64_t size = 0;
};

// Examines the entry itself, never what a link points at. A missing entry is an error for which
// is_not_found() holds.
Result<EntryInfo> examine_no_follow(const std::string& path);

// Creates an empty file that must not exist yet and closes it.
Status create_new_empty(const std::string& path);
// Deletes a file (never a directory).
Status delete_file(const std::string& path);
// Creates one directory level.
Status create_directory(const std::string& path);
// Renames, replacing an existing target.
Status replace_rename(const std::string& from, const std::string& to);
// Renames only when the target does not exist.
Status rename_no_replace(const std::string& from, const std::string& to);

// ".tmp" followed by six random letters and digits.
Result<std::string> temp_file_name();
// Writes content to a new temporary file in dir and renames it over dir/name. The temporary file
// is removed on every failure.
Status write_file_replacing(const std::string& dir, std::string_view name, std::string_view content);
// Reads a whole file, refusing one larger than max_bytes.
Result<std::string> read_file(const std::string& path, std::size_t max_bytes = 16u << 20);

}  // namespace tarnvex
