// Running tarnvex-host from the panel: the prepared command, the state read, and the action
// command lines with their error texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_strict.h"
#include "platform/error.h"
#include "platform/process.h"

namespace tarnvex::panel {

// Where tarnvex-host is; the panel's own folder in the program, a test host in tests.
using HostLocator = std::function<Result<std::string>()>;
// tarnvex-host beside the panel's own executable.
Result<std::string> host_beside_panel();

// The display text of an I/O error.
std::string io_error_text(const Error& e);

// A prepared command for the host: no window, standard input from the null device, no
// arguments yet.
Result<SpawnOptions> host_command(const HostLocator& host);

// The host's answer to "--panel-state": one JSON value, or none when it could not be started,
// ended with another exit code than 0, or printed anything else.
std::optional<json::Value> read_panel_state(const HostLocator& host);

// Runs the action text's words as the host's arguments. Agent and window starts are detached;
// every other command is waited for. None on success, else the text to show.
std::optional<std::string> run_host_words(const HostLocator& host, std::string_view action);

// Starts the host with these arguments and leaves it running; none when it started.
std::optional<std::string> start_host_detached(const HostLocator& host, std::vector<std::string> args);

// Runs the host with these arguments to its end, output captured.
Result<Captured> run_host_captured(const HostLocator& host, std::vector<std::string> args);

// ---- Text helpers -----------------------------------------------------------------------------

// Splits on ASCII white space (space, tab, line feed, form feed, carriage return).
std::vector<std::string> split_words(std::string_view text);
bool valid_utf8(std::string_view text);
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first n Unicode scalar values of valid UTF-8.
std::string first_scalars(std::string_view utf8, std::size_t n);
// Leading and trailing Unicode white space removed.
std::string trim_unicode_space(std::string_view utf8);

}  // namespace tarnvex::panel
