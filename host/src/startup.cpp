/*
 * Switches start at sign-in by creating or deleting one login shortcut, whose presence alone is
 * the "on" state. Switching on first proves that the running program is the installed one, and
 * only then touches the disk. The platform files supply the shortcut path, path resolution and the
 * writing itself.
 */
#include "host/src/startup.h"

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

namespace {

constexpr const char* kNotInstalled = "enable startup from the installed helper in ~/.local/bin";

std::string program_file(std::string_view name) {
#ifdef _WIN32
    return std::string(name) + ".exe";
#else
    return std::string(name);
#endif
}

}  // namespace

bool startup_enabled() {
    auto path = login_shortcut_path();
    return path && examine_no_follow(*path).has_value();
}

Status set_startup(std::string_view word) {
    auto shortcut = TX_TRY(login_shortcut_path());
    if (word == "off") {
        auto removed = delete_file(shortcut);
        // Switching off twice succeeds: a shortcut that is already gone is the wanted result.
        if (!removed && !is_not_found(removed.error())) return removed;
        return {};
    }
    if (word != "on" && word != "video") return fail("choose startup on, video or off");
    auto home = TX_TRY(home_dir());
    std::string bin = join_path(join_path(home, ".local"), "bin");
    std::string installed = join_path(bin, program_file("tarnvex-host"));
    auto info = TX_TRY(examine_no_follow(installed));
    if (info.directory || info.name_surrogate) return fail(kNotInstalled);
    auto installed_real = TX_TRY(canonical_path(installed));
    auto running_real = TX_TRY(canonical_path(TX_TRY(own_executable_path())));
    // Both sides are fully resolved first, so a linked parent folder does not make the same
    // program look different.
    if (installed_real != running_real) return fail(kNotInstalled);
    TX_TRY(create_directories(parent_path(shortcut)));
    std::string launcher = join_path(bin, program_file("Quenmark"));
    // Prefers the launcher beside the helper and falls back to the helper itself when there is
    // none.
    std::string target = examine_no_follow(launcher) ? launcher : installed;
    return create_login_shortcut(shortcut, target, word == "on" ? "--agent" : "--agent-video");
}

}  // namespace tarnvex
