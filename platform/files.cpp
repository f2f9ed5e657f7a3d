/*
 * Builds whole-file reading and replacing on the platform's file calls. Replacing fills a
 * temporary file first and renames it last, so a failed write leaves the target as it was.
 */
#include "platform/files.h"

#include "platform/env.h"
#include "platform/random.h"

namespace tarnvex {

Result<std::string> temp_file_name() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::byte raw[6];
    TX_TRY(random_bytes(raw));
    std::string name = ".tmp";
    // The modulus is 62, leaving out the terminating null; a byte of 200 gives index 14, the
    // letter "o".
    for (std::byte b : raw) name += alphabet[static_cast<unsigned>(b) % (sizeof alphabet - 1)];
    return name;
}

Status write_file_replacing(const std::string& dir, std::string_view name, std::string_view content) {
    std::string tmp;
    FileHandle file;
    // A clash with another writer's temporary name is retried with a new name.
    for (int attempt = 0;; ++attempt) {
        // The temporary file sits in the target's own folder, so the rename needs no move between
        // file systems.
        tmp = join_path(dir, TX_TRY(temp_file_name()));
        auto opened = open_file(tmp, {.read = false, .write = true, .create_new = true});
        if (opened) {
            file = std::move(*opened);
            break;
        }
        // Only a name clash is retried, and the ninth clash in a row is returned as the error.
        if (!is_already_exists(opened.error()) || attempt >= 8) return fail(opened.error());
    }
    auto written = file.write_all(content);
    file.close();
    if (!written) {
        (void)delete_file(tmp);
        return written;
    }
    auto renamed = replace_rename(tmp, join_path(dir, name));
    if (!renamed) (void)delete_file(tmp);
    return renamed;
}

Result<std::string> read_file(const std::string& path, std::size_t max_bytes) {
    auto file = TX_TRY(open_file(path, {.read = true}));
    std::string out;
    std::byte buf[8192];
    for (;;) {
        auto n = TX_TRY(file.read(buf));
        if (n == 0) break;
        // Checked before appending, so out never grows past the limit; a file of exactly max_bytes
        // is accepted.
        if (out.size() + n > max_bytes) return fail("file too large");
        out.append(reinterpret_cast<const char*>(buf), n);
    }
    return out;
}

}  // namespace tarnvex
