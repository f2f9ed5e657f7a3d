// The Linux stand-in of the Startup-folder shortcut: an XDG autostart entry.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "host/src/startup.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

Result<std::string> login_shortcut_path() {
    std::string config;
    // A relative XDG_CONFIG_HOME is passed over as if unset. With a home of /home/a the result is
    // then /home/a/.config/autostart/tarnvex-host.desktop.
    if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && is_absolute_path(*xdg)) {
        config = *xdg;
    } else {
        auto home = get_env("USERPROFILE");
        if (!home) home = get_env("HOME");
        if (!home) return fail("missing APPDATA");
        config = join_path(*home, ".config");
    }
    if (!is_absolute_path(config)) return fail("invalid login folder");
    return join_path(join_path(config, "autostart"), "tarnvex-host.desktop");
}

Result<std::string> canonical_path(const std::string& path) {
    char buf[PATH_MAX];
    // realpath resolves every link and fails for a path that does not exist, so both programs
    // compared by set_startup must be present.
    if (!::realpath(path.c_str(), buf)) return fail(last_os_error());
    return std::string(buf);
}

Status create_directories(const std::string& path) {
    if (path.empty() || path == "/") return {};
    auto info = examine_no_follow(path);
    if (info) return {};
    // Climbs until an ancestor exists, then creates the missing folders on the way back down, each
    // open to the owner only. EEXIST is accepted because another process may create the folder
    // between the check and mkdir.
    TX_TRY(create_directories(parent_path(path)));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
    return {};
}

namespace {

// One argument of an Exec line: quoted, with the characters the format reserves escaped, then
// escaped once more as a desktop-entry string value.
std::string exec_argument(std::string_view arg) {
    // The order of the two passes matters: the second also doubles the backslashes that the first
    // added. A dollar sign becomes \$ and then \\$, and one backslash ends up as four. A percent
    // sign is doubled because Exec lines use it to start field codes.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

}  // namespace

Status create_login_shortcut(const std::string& shortcut, const std::string& target, const std::string& mode) {
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quenmark Helper\n"
        "Comment=Quenmark Helper\n"
        "Exec=" +
        exec_argument(target) + " " + mode +
        "\n"
        "Terminal=false\n"
        "NoDisplay=true\n";
    // The folder has to exist already, which set_startup sees to, and the file name has to match
    // login_shortcut_path, or the check below looks at another entry. The mode goes in unquoted,
    // so it must stay a plain option word.
    auto written = write_file_replacing(parent_path(shortcut), "tarnvex-host.desktop", entry);
    if (!written || !examine_no_follow(shortcut)) return fail("could not create login shortcut");
    return {};
}

}  // namespace tarnvex
