/*
 * Gathers the host's state into one JSON object for the panel and carries out the changes the
 * panel asks for. panel_state_json reads the agent, the settings, the session and the history
 * before it writes any text, so a failed read returns an error and not half an object.
 * panel_action passes on the id the panel was showing, so that a stale panel does not act on
 * something newer.
 */
#include "host/src/panel_bridge.h"

#include "common/json_strict.h"
#include "host/src/console.h"
#include "host/src/locks.h"
#include "host/src/nearby_session.h"
#include "host/src/startup.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

namespace {

// agent-mode is a few dozen bytes; anything much larger is not the agent's.
constexpr std::size_t kMaxAgentModeBytes = 4096;

Result<std::string> read_agent_mode(const std::string& dir) {
    return read_file(join_path(dir, kAgentModeFileName), kMaxAgentModeBytes);
}

// Created or truncated in place: the tray compares the whole file with its own id.
Status write_stop_request(const std::string& dir, std::string_view id) {
    OpenOptions o;
    o.read = false;
    o.write = true;
    o.create = true;
    o.truncate = true;
    auto file = TX_TRY(open_file(join_path(dir, kStopAgentFileName), o));
    return file.write_all(id);
}

// Stops the agent only if its mode file still starts with the id the panel showed. It leaves a
// request for the tray and does not wait for the agent to end.
Status stop_agent(const std::string& dir, std::string_view id) {
    if (!TX_TRY(agent_running())) return fail(std::string(kRefreshPanel));
    auto mode = TX_TRY(read_agent_mode(dir));
    auto space = mode.find(' ');
    // For "a1 Nearby" the id is "a1". The whole part before the space must match, so "a" is
    // refused, and so is a file with no space.
    if (space == std::string::npos || std::string_view(mode).substr(0, space) != id)
        return fail(std::string(kAgentChanged));
    // The session ends first, so that its viewer is told before the agent under it goes.
    if (auto session = TX_TRY(current_session(dir))) TX_TRY(disconnect_session(dir, session->id));
    return write_stop_request(dir, id);
}

}  // namespace

// Splits at the first space, so "a1 Nearby on" gives the id "a1" and the agent "Nearby on". Text
// that is not valid UTF-8 is dropped, as it could not go into the JSON.
AgentWords agent_words(bool running, const std::optional<std::string>& mode_text) {
    if (!running) return {"Stopped", ""};
    if (!mode_text || !json::valid_utf8(*mode_text)) return {"Running", ""};
    auto space = mode_text->find(' ');
    if (space == std::string::npos) return {"Running", ""};
    return {mode_text->substr(space + 1), mode_text->substr(0, space)};
}

Result<std::string> panel_state_json(std::string_view target) {
    auto dir = TX_TRY(open_state_dir());
    bool running = TX_TRY(agent_running());
    std::optional<std::string> mode_text;
    if (running) {
        auto text = read_agent_mode(dir);
        // A failed read becomes empty text, which has no space and so shows as "Running" without
        // an id; the panel state does not fail for it.
        mode_text = text ? std::move(*text) : std::string();
    }
    AgentWords agent = agent_words(running, mode_text);

    SharingFlags flags = sharing_flags();
    // Has three outcomes: an id, no saved viewer, or a failed read. The last two both give a null
    // "saved", and "key_error" tells them apart.
    auto saved = remembered_viewer_id(target);
    std::string desktop = activity_status();
    bool files = receiving_files();
    bool standard = standard_tls_flag();
    bool input = input_allowed();
    bool startup = startup_enabled();
    bool metrics = metrics_enabled();

    auto session = TX_TRY(current_session(dir));
    auto history = TX_TRY(read_audit(dir));

    std::string out = "{\"agent\":";
    json::append_string(out, agent.agent);
    out += ",\"id\":";
    json::append_string(out, agent.id);
    out += ",\"desktop\":";
    json::append_string(out, desktop);
    out += ",\"files\":";
    json::append_bool(out, files);
    out += ",\"saved\":";
    if (saved && *saved)
        json::append_string(out, **saved);
    else
        out += "null";
    out += ",\"key_error\":";
    json::append_bool(out, !saved);
    out += ",\"standard\":";
    json::append_bool(out, standard);
    out += ",\"permissions\":[";
    // The values carry no names in the JSON, so their position is their meaning: a new one in the
    // middle would shift those after it.
    bool permissions[] = {input, flags.copy, flags.paste, flags.files, startup, metrics};
    for (std::size_t i = 0; i < std::size(permissions); ++i) {
        if (i) out += ',';
        json::append_bool(out, permissions[i]);
    }
    out += "],\"session\":";
    if (session)
        append_session_json(out, *session);
    else
        out += "null";
    out += ",\"history\":[";
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, history[i]);
    }
    out += "]}";
    return out;
}

Status print_panel_state() {
    auto line = TX_TRY(panel_state_json());
    print_out(line + "\n");
    return {};
}

Status panel_action(std::string_view word, std::string_view argument, std::string_view target) {
    auto dir = TX_TRY(open_state_dir());
    if (word == "disconnect") return disconnect_session(dir, argument);
    if (word == "forget") return forget_remembered_viewer(std::string(argument), target);
    if (word == "stop" && !argument.empty()) return stop_agent(dir, argument);
    // Reached by an unknown word and by a stop without an id.
    return fail(std::string(kRefreshPanel));
}

}  // namespace tarnvex
