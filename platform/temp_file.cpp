#include "platform/temp_file.h"

#include "platform/env.h"

namespace tarnvex {

Result<TempFile> TempFile::create_in(const std::string& dir) {
    // A clash with another writer's temporary name is retried with a new name.
    for (int attempt = 0;; ++attempt) {
        std::string path = join_path(dir, TX_TRY(temp_file_name()));
        auto opened = open_file(path, {.read = false, .write = true, .create_new = true});
        if (opened) return TempFile(std::move(*opened), std::move(path));
        if (!is_already_exists(opened.error()) || attempt >= 8) return fail(opened.error());
    }
}

TempFile::TempFile(TempFile&& o) noexcept : file_(std::move(o.file_)), path_(std::move(o.path_)) { o.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        discard();
        file_ = std::move(o.file_);
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    // Closed first: on Windows an open file is only marked for deletion.
    file_.close();
    if (!path_.empty()) (void)delete_file(path_);
    path_.clear();
}

Status TempFile::persist_no_replace(const std::string& target) {
    if (path_.empty()) return fail(condition_failed("the temporary file still has its temporary name"));
    auto moved = rename_no_replace(path_, target);
    if (!moved) {
        discard();
        return moved;
    }
    path_.clear();
    return {};
}

}  // namespace tarnvex
