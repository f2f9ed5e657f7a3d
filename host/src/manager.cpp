/*
 * Gathers the facts about the desktop agent and its permissions, turns them into display text, and
 * starts the programs behind the mode buttons. read_manager_facts does the reading and
 * manager_view does pure formatting, so the wording can be checked with invented facts. The
 * encoder text comes through a mutex-guarded slot that a refresh reads without waiting for it to
 * be filled. Starting a mode is judged by whether the child survives a short grace period.
 */
#include "host/src/manager.h"

#include <mutex>
#include <thread>

#include "host/src/locks.h"
#include "host/src/startup.h"
#include "host/src/state_dir.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace tarnvex {

namespace {

const char* on_off(bool on) { return on ? "on" : "off"; }

std::mutex encoder_mutex;
std::optional<std::string> encoder_slot;

}  // namespace

void show_error(std::string_view text) { show_error_box(text, "Quenmark Helper"); }

ManagerView manager_view(const ManagerFacts& facts) {
    ManagerView view;
    const bool probed = facts.agent.has_value();
    // The probe result may hold an error, so it is dereferenced only after has_value; an error
    // then counts as not running.
    const bool running = probed && *facts.agent;
    if (!probed)
        view.status = "Status unavailable";
    else if (running)
        view.status = "Agent running  /  " + facts.activity;
    else
        view.status = "Desktop agent stopped";
    view.permissions = std::string("Copy ") + on_off(facts.copy) + "     Paste " + on_off(facts.paste) +
                       "     Files " + on_off(facts.files) + "     Control " + on_off(facts.input) +
                       "\nStart at login " + on_off(facts.startup);
    // A failed probe also gets the "Choose a mode" line, although its buttons stay disabled.
    view.encoders = (facts.encoders ? *facts.encoders : std::string("Checking video encoders...")) + "\n" +
                    (running ? "To switch modes, stop the current agent from the tray." : "Choose a mode to start.");
    view.mode_buttons = probed && !running;
    return view;
}

ManagerFacts read_manager_facts() {
    ManagerFacts facts;
    facts.agent = agent_running();
    // The activity word stays empty unless the probe found a running agent.
    if (facts.agent && *facts.agent) facts.activity = activity_status();
    facts.encoders = encoder_text_slot();
    SharingFlags flags = sharing_flags();
    facts.copy = flags.copy;
    facts.paste = flags.paste;
    facts.files = flags.files;
    facts.input = input_allowed();
    facts.startup = startup_enabled();
    return facts;
}

void store_encoder_text(std::string text) {
    std::lock_guard lock(encoder_mutex);
    if (!encoder_slot) encoder_slot = std::move(text);
}

std::optional<std::string> encoder_text_slot() {
    std::lock_guard lock(encoder_mutex);
    // The copy is made while the lock is held, so the caller's text cannot change under it.
    return encoder_slot;
}

std::optional<std::string_view> mode_argument(int button) {
    switch (button) {
        case kManagerClipboardOnly: return "--agent";
        case kManagerStartVideo: return "--agent-video";
        case kManagerStatusIcon: return "tray";
        default: return std::nullopt;
    }
}

Status start_mode(const std::string& program, std::string_view argument, std::chrono::milliseconds grace) {
    SpawnOptions options;
    options.program = program;
    options.args = {std::string(argument)};
    options.no_window = true;
    auto child = TX_TRY(spawn_process(options));
    std::this_thread::sleep_for(grace);
    // One non-blocking check after the sleep: a child that ends later than the grace period still
    // counts as started.
    auto ended = TX_TRY(child.try_wait());
    // An agent or monitor that ends at once lost its lock to one that already runs.
    if (ended) return fail(std::string(kExistingAgentError));
    return {};
}

Status start_nearby_window(const std::string& program) {
    SpawnOptions options;
    options.program = program;
    options.args = {"--nearby-window"};
    options.no_window = true;
    // Only a failure to spawn is reported; what the child does afterwards is not observed.
    TX_TRY(spawn_process(options));
    return {};
}

}  // namespace tarnvex
