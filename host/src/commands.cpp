/*
 * Maps command-line words to the functions that carry them out. run_command chooses by argument
 * count and then by the first word, wraps a command's Status into Handled or an error, and returns
 * NotHandled for words it does not know, so that the caller can go on with them. The on/off,
 * encryption and startup commands pass through status_then, which follows a successful change with
 * the status block. The port, audit and disconnect commands open the state directory anew on each
 * run, and nothing is kept in memory between calls.
 */
#include "host/src/commands.h"

#include <chrono>
#include <thread>

#include "common/helpers.h"
#include "host/src/console.h"
#include "host/src/doctor.h"
#include "host/src/drosk.h"
#include "host/src/encoder_probe.h"
#include "host/src/file_receiver.h"
#include "host/src/locks.h"
#include "host/src/manager.h"
#include "host/src/native/tray.h"
#include "host/src/nearby_console.h"
#include "host/src/nearby_port.h"
#include "host/src/nearby_session.h"
#include "host/src/nearby_window.h"
#include "host/src/network_health_report.h"
#include "host/src/panel_bridge.h"
#include "host/src/startup.h"
#include "host/src/state_dir.h"
#include "host/src/upgrade.h"
#include "host/src/web_update.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

namespace {

const char* on_off(bool on) { return on ? "on" : "off"; }

// The status-only tray: one per user, and none beside the agent's own tray icon.
Status tray_command() {
    // Taken before the agent check and kept in a named variable: an unnamed result would be
    // destroyed at the end of this statement, before the tray runs.
    auto monitor = TX_TRY(lock_monitor());
    bool agent = TX_TRY(agent_running());
    if (agent) return fail("The desktop agent already has a tray icon");
    // The monitor lock stays held until the tray returns.
    return run_tray(false, true);
}

// check-updates and download-update: the result line, or the error as one line.
Result<Dispatch> update_command(const std::optional<std::string>& version) {
    // Without a version this is the check; with one it is the download of that version.
    auto line = web_update(version);
    if (!line) return fail(flattened(line.error()));
    print_out(*line + "\n");
    return Dispatch::Handled;
}

// The change has already been made when this is called, since it is the argument. A failed change
// returns its own error and prints no block. If the change worked but the block fails, the caller
// gets an error although the new setting stays.
Status status_then(Status changed) {
    if (!changed) return changed;
    return print_status_block();
}

}  // namespace

void print_usage() {
    print_out(
        "tarnvex-host doctor | status | network-health | clipboard on/off | copy on/off | paste on/off | files on/off "
        "| metrics on/off | uninstall\n");
    print_out("Copy allows viewer reads. Paste allows viewer writes. Files go to ~/tarnvex-inbox.\n");
    print_out("On macOS and Windows start --agent locally, or --agent-video for screen sharing.\n");
    print_out(
        "Start at login    tarnvex-host startup on|video|off (on starts clipboard only)\n"
        "Nearby sharing    tarnvex-host nearby [saved | allow | forget]\n");
    print_out(
        "Nearby TLS 1.3    tarnvex-host encryption hybrid|standard\n"
        "Nearby controls   tarnvex-host audit | disconnect SESSION_ID\n"
        "Status icon only  tarnvex-host tray\n");
    print_out(
        "Check online with check-updates and download-update VERSION. Run upgrade from newer installer media or "
        "rollback to restore the previous binary.\n");
    print_out("Direct Desktop keyboard and mouse    tarnvex-host input on/off\n");
}

// Prints line by line as the values are read, so an error part way leaves the earlier lines on the
// console and returns without the rest.
Status print_status_block() {
    SharingFlags flags = sharing_flags();
    print_out("Quenmark Helper v" + std::string(kReleaseVersionText) + " (windows)\n");
    auto program = TX_TRY(own_executable_path());
    print_out(status_line("Program", program));
    TX_TRY(print_activity_status());
    // The flag is stored as "standard-tls", so off means hybrid. This is the setting, while the
    // session line below shows the cipher of the current session.
    print_out(status_line("Nearby TLS 1.3", standard_tls_flag() ? "X25519" : "X25519 + ML-KEM-768"));
    auto dir = TX_TRY(open_state_dir());
    // With no current session the three lines are left out and the block goes straight on to the
    // permissions.
    if (auto session = TX_TRY(current_session(dir))) {
        print_out(status_line("Nearby session", session->state + "  " + session->peer + "  " + session->permissions +
                                                    "  " + session->cipher));
        // A session without a fingerprint is shown as one that came in by a one-time invitation.
        print_out(status_line("Viewer", session->fingerprint ? *session->fingerprint : "One-time invitation"));
        // Prints a complete command: its last word is the id that disconnect_command takes.
        print_out(status_line("Disconnect", "tarnvex-host disconnect " + session->id));
    }
    print_out("\nPermissions\n");
    print_out(status_line("Copy from host", on_off(flags.copy)));
    print_out(status_line("Paste to host", on_off(flags.paste)));
    print_out(status_line("Receive files", on_off(flags.files)));
    print_out(status_line("Start at login", on_off(startup_enabled())));
    print_out(status_line("Nearby metrics", on_off(metrics_enabled())));
    print_out(status_line("Desktop input", on_off(input_allowed())));
    return {};
}

namespace {

// The audit list as stored, newest first.
Status audit_command() {
    auto dir = TX_TRY(open_state_dir());
    for (const auto& entry : TX_TRY(read_audit(dir))) print_out(entry + "\n");
    return {};
}

Status disconnect_command(const std::string& id) {
    auto dir = TX_TRY(open_state_dir());
    return disconnect_session(dir, id);
}

}  // namespace

// The value is parsed before the state directory is opened, so a bad port changes nothing. What
// gets stored is the parsed number turned back into text with a line break, not the user's own
// spelling. The confirmation is printed after the write has succeeded.
Status port_command(const std::string& value) {
    auto port = parse_port(value);
    if (!port) return fail(flattened(port.error()));
    auto dir = TX_TRY(open_state_dir());
    // The writer removes its temporary file on every failure, not only a failed rename.
    TX_TRY(write_file_replacing(dir, "nearby-port", std::to_string(*port) + "\n"));
    print_out("New invitations will use TCP " + std::to_string(*port) + ".\n");
    return {};
}

namespace {

// Stops at the first step that fails and leaves the earlier ones done; the closing instructions
// appear once every step has worked. The program files stay, and removing them is left to the
// script named in the message.
Status uninstall() {
    TX_TRY(remove_backup());
    // Clearing "standard-tls" also puts the Nearby encryption setting back to hybrid.
    for (const char* word : {"clipboard", "files", "input", "standard-tls"}) TX_TRY(set_permission(word, false));
    TX_TRY(set_startup("off"));
    print_out(
        "Sharing permissions cleared. Close the agent and run Uninstall-tarnvex.cmd next to tarnvex-host.exe to "
        "remove the program.\n");
    return {};
}

}  // namespace

Result<Dispatch> run_command(const std::vector<std::string>& args) {
    const std::size_t count = args.size();
    // One branch is a temporary, so the conditional makes a copy of the word, and binding it to a
    // const reference keeps that copy alive until the function returns. With no arguments it is an
    // empty string, and args[0] is not touched.
    const std::string& w = count ? args[0] : std::string();
    // Adapts commands that return Status. update_command already returns a Dispatch and is called
    // without it.
    auto handled = [](Status s) -> Result<Dispatch> {
        if (!s) return std::unexpected(std::move(s.error()));
        return Dispatch::Handled;
    };

    // Comes before the count checks because these words take any number of further arguments. Both
    // run the same command and differ on failure: "nearby" returns the error to the caller, while
    // "--nearby-console" prints it, leaves it on the console for five seconds and reports Handled.
    if (count >= 1 && (w == "nearby" || w == "--nearby-console")) {
        auto r = nearby_command(std::vector<std::string>(args.begin() + 1, args.end()));
        if (r) return Dispatch::Handled;
        Error e = flattened(r.error());
        if (w == "nearby") return fail(std::move(e));
        print_err("Nearby ended. " + e.message + "\n");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return Dispatch::Handled;
    }

    if (count == 0) {
        print_usage();
        return Dispatch::Handled;
    }
    if (count == 1) {
        if (w == "help" || w == "--help") {
            print_usage();
            return Dispatch::Handled;
        }
        if (w == "--version") {
            print_out("tarnvex-host " + std::string(kReleaseVersionText) + "\n");
            return Dispatch::Handled;
        }
        if (w == "status") return handled(print_status_block());
        if (w == "uninstall") return handled(uninstall());
        if (w == "tray") return handled(tray_command());
        if (w == "--receive") return handled(receive_files());
        if (w == "check-updates") return update_command(std::nullopt);
        if (w == "audit") return handled(audit_command());
        if (w == "upgrade") return handled(run_upgrade(std::nullopt, std::nullopt, std::nullopt));
        // Differs from upgrade in the third argument alone: a value is present here, where upgrade
        // passes nullopt.
        if (w == "rollback") return handled(run_upgrade(std::nullopt, std::nullopt, std::string()));
        if (w == "--update-status") return handled(print_update_status());
        if (w == "--encoders") {
            print_out(probe_encoders() + "\n");
            return Dispatch::Handled;
        }
        if (w == "network-health") {
            print_out(network_health_report() + "\n");
            return Dispatch::Handled;
        }
        if (w == "--panel-state") return handled(print_panel_state());
        if (w == "doctor") return handled(run_doctor());
        if (w == "--manage") return handled(run_manager());
        if (w == "--nearby-window") {
            nearby_window_command({});
            return Dispatch::Handled;
        }
        // A single unknown word is no error here. The caller gets it back, as it does "--agent"
        // from the usage text.
        return Dispatch::NotHandled;
    }
    if (count == 2) {
        const std::string& a = args[1];
        if (w == "port") return handled(port_command(a));
        // The flag names the standard mode, so "hybrid" clears it and "standard" sets it.
        if (w == "encryption" && a == "hybrid") return handled(status_then(set_permission("standard-tls", false)));
        if (w == "encryption" && a == "standard") return handled(status_then(set_permission("standard-tls", true)));
        if (w == "download-update") return update_command(a);
        if (w == "startup") return handled(status_then(set_startup(a)));
        if (w == "disconnect") return handled(disconnect_command(a));
        if (w == "--nearby-window") {
            nearby_window_command({a});
            return Dispatch::Handled;
        }
        // Must stay below the named commands, because it takes any first word followed by on or
        // off. "files on" becomes set_permission("files", true), whereas "startup on" has already
        // gone to set_startup above.
        if (a == "on" || a == "off") return handled(status_then(set_permission(w, a == "on")));
        return Dispatch::NotHandled;
    }
    // One and two arguments have returned by now, so this takes the window command with two or
    // more values after it, whatever their number.
    if (w == "--nearby-window") {
        nearby_window_command(std::vector<std::string>(args.begin() + 1, args.end()));
        return Dispatch::Handled;
    }
    if (count == 3) {
        if (w == "drosk" && (args[1] == "monitor" || args[1] == "download")) {
            auto r = drosk_cli(args[1], args[2]);
            if (!r) return fail(flattened(r.error()));
            return Dispatch::Handled;
        }
        // The two "-from" forms share the first argument. The last one goes into the second
        // parameter for an upgrade and into the third for a rollback, so swapping them would turn
        // one operation into the other.
        if (w == "--upgrade-from") return handled(run_upgrade(args[1], args[2], std::nullopt));
        if (w == "--rollback-from") return handled(run_upgrade(args[1], std::nullopt, args[2]));
        if (w == "--panel-action") return handled(panel_action(args[1], args[2]));
    }
    // Reached with three words that matched nothing above, and with four or more.
    return Dispatch::NotHandled;
}

}  // namespace tarnvex
