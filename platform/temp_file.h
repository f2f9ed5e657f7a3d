// A new file under a temporary name in a given folder that becomes a real file only by being moved
// to its final name; until then, dropping it removes it.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

class TempFile {
public:
    // Creates a new file named ".tmp" and six random characters in dir, for writing; an existing
    // entry is never opened.
    static Result<TempFile> create_in(const std::string& dir);

    TempFile() = default;
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Closes and removes the file unless it was moved to its final name.
    ~TempFile();

    const FileHandle& file() const { return file_; }
    // The temporary path while the file has no final name, then empty.
    const std::string& path() const { return path_; }

    // Moves the file to target, never replacing an entry that exists there. On failure the
    // temporary file is removed at once. The handle stays open until close().
    Status persist_no_replace(const std::string& target);
    void close() { file_.close(); }
    // Closes and removes the file now.
    void discard();

private:
    TempFile(FileHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    FileHandle file_;
    std::string path_;
};

}  // namespace tarnvex
