/*
 * Stores the user's permissions as flag files in a state folder, so that a setting is the presence
 * of a file rather than its content. Setting or reading a permission first goes through
 * open_state_dir, which creates the folder if needed and checks that it is real. set_permission
 * turns a word into one or more files, and the readers answer "off" when the folder cannot be
 * opened.
 */
#include "host/src/state_dir.h"

#include <array>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

Result<std::string> state_dir() {
    auto base = get_env("LOCALAPPDATA");
    if (!base) return fail("missing user profile");
    return join_path(*base, kStateDirName);
}

Result<std::string> check_real_dir(const std::string& path) {
    // Looks at the entry itself, so a link to a real folder is refused rather than followed.
    auto info = TX_TRY(examine_no_follow(path));
    if (!info.directory || info.name_surrogate) return fail("invalid directory");
    TX_TRY(check_dir_owner(path));
    return path;
}

Result<std::string> ensure_state_dir(const std::string& dir) {
    if (!is_absolute_path(dir)) return fail("invalid user profile");
    // An existing entry is no error here, because check_real_dir then judges whatever stands at
    // the path.
    if (auto made = create_directory(dir); !made && !is_already_exists(made.error())) return fail(made.error());
    return check_real_dir(dir);
}

Result<std::string> open_state_dir() {
    auto dir = TX_TRY(state_dir());
    return ensure_state_dir(dir);
}

Result<std::string> home_dir() {
    auto home = get_env("USERPROFILE");
    if (!home) return fail("missing home");
    if (!is_absolute_path(*home)) return fail("invalid home");
    return *home;
}

namespace {

struct WordFiles {
    std::string_view word;
    std::vector<std::string_view> files;
    // True when the file's presence means "off", as with disable-metrics.
    bool inverted;
};

const std::array<WordFiles, 7>& word_table() {
    static const std::array<WordFiles, 7> table{{
        {"input", {"allow-input"}, false},
        {"copy", {"allow-copy"}, false},
        {"paste", {"allow-paste"}, false},
        {"files", {"allow-files"}, false},
        {"clipboard", {"allow-copy", "allow-paste"}, false},
        {"metrics", {"disable-metrics"}, true},
        {"standard-tls", {"standard-tls"}, false},
    }};
    return table;
}

bool counts_as_on(const EntryInfo& info) { return !info.directory && info.size == 0 && !info.name_surrogate; }

Status switch_on(const std::string& dir, std::string_view name) {
    std::string path = join_path(dir, name);
    // Tries to create first instead of looking first, so nothing can appear between a check and
    // the creation.
    auto created = create_new_empty(path);
    if (created) return {};
    if (!is_already_exists(created.error())) return created;
    auto info = TX_TRY(examine_no_follow(path));
    // A folder or link under the flag's name is left alone, and the "already exists" error goes
    // back to the caller.
    if (info.directory || info.name_surrogate) return created;
    // The allow- flags count only when empty: a file with content is replaced by an empty one
    // rather than reported as switched on while it stays off. The other flags count as they are.
    if (!name.starts_with("allow-") || counts_as_on(info)) return {};
    return write_file_replacing(dir, name, "");
}

Status switch_off(const std::string& dir, std::string_view name) {
    auto removed = delete_file(join_path(dir, name));
    // A flag that is already absent counts as switched off.
    if (!removed && !is_not_found(removed.error())) return removed;
    return {};
}

}  // namespace

Status set_permission(std::string_view word, bool on) {
    auto dir = TX_TRY(open_state_dir());
    const WordFiles* entry = nullptr;
    for (const auto& w : word_table())
        if (w.word == word) entry = &w;
    if (!entry) return fail("expected input, clipboard, copy, paste, metrics or files");
    // For an inverted word the action flips: metrics on deletes disable-metrics, and metrics off
    // creates it.
    bool create = entry->inverted ? !on : on;
    for (std::string_view name : entry->files) {
        if (create)
            TX_TRY(switch_on(dir, name));
        else
            TX_TRY(switch_off(dir, name));
    }
    return {};
}

bool flag_is_on(const std::string& path) {
    auto info = examine_no_follow(path);
    return info && counts_as_on(*info);
}

SharingFlags sharing_flags() {
    auto dir = open_state_dir();
    // The default flags are all false, so without a usable folder nothing is shared.
    if (!dir) return {};
    return SharingFlags{flag_is_on(join_path(*dir, "allow-copy")), flag_is_on(join_path(*dir, "allow-paste")),
                        flag_is_on(join_path(*dir, "allow-files"))};
}

bool input_allowed() {
    auto dir = open_state_dir();
    return dir && flag_is_on(join_path(*dir, "allow-input"));
}

bool metrics_enabled() {
    auto dir = open_state_dir();
    if (!dir) return false;
    auto info = examine_no_follow(join_path(*dir, "disable-metrics"));
    // Metrics are on only when the flag is known to be missing. An entry of any kind or size, or
    // an error other than "not found", turns them off, so the empty-file rule of flag_is_on does
    // not apply here.
    return !info && is_not_found(info.error());
}

}  // namespace tarnvex
