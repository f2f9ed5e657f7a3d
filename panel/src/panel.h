// The panel's one view object: what the window shows, the tasks that keep it current, and the
// dispatcher that turns a pressed button's action text into a tab switch, a question, a host
// command line or a maintenance step. Every field is read and written on the UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_strict.h"
#include "common/session_record.h"
#include "host/src/network_health.h"
#include "panel/src/disc.h"
#include "panel/src/host_runner.h"
#include "panel/src/tasks.h"

namespace tarnvex::panel {

inline constexpr std::string_view kCaption = "Quenmark Helper";

// A started maintenance script, or the text to show.
using MaintenanceStart = std::optional<std::string>;

// What the panel uses from outside; the program takes the defaults, tests replace them.
struct PanelEnv {
    HostLocator host = host_beside_panel;
    // A yes/no question, No by default; true for Yes.
    std::function<bool(const std::string&)> confirm;
    std::function<DiscRelease()> check_discs = check_installer_discs;
    std::function<NetworkHealth(const Live&)> network_health;
    // Stages (with a release) and starts the maintenance script; none when it started.
    std::function<MaintenanceStart(const std::optional<DiscVerified>&)> start_maintenance;
    std::function<void()> redraw;
    std::function<void()> quit;
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds disc_interval{6000};
};

// The program's environment: the host beside the panel, message boxes, this machine's discs and
// network, the real maintenance scripts.
PanelEnv default_env();

class Panel : public std::enable_shared_from_this<Panel> {
public:
    // A panel with its initial values; starts the disc watch, the status poll and the encoder
    // task, in this order.
    static std::shared_ptr<Panel> create(Executor& executor, PanelEnv env);

    void run_action(std::string_view action);
    void start_network_health();

    std::string online_label;
    std::string encoders_label = "Checking encoders…";
    std::string message;
    std::optional<NetworkHealth> network_health;
    DiscRelease disc_release = DiscNone{};
    json::Value status;
    std::size_t tab = 0;
    bool checking_network = false;
    bool busy = false;

    Panel(Executor& executor, PanelEnv env);

private:
    // Runs job on the background executor and then apply on the UI thread, if the view lives.
    template <class R>
    void spawn(std::function<R()> job, std::function<void(Panel&, R)> apply);
    void notify();

    void disc_watch();
    void poll();
    void start_encoders();
    void start_online();
    void start_host_action(std::string action);
    void start_maintenance(std::optional<DiscVerified> release);

    void apply_status(std::optional<json::Value> read);
    void apply_network_health(json::Value session, NetworkHealth health);

    Executor& executor_;
    PanelEnv env_;
};

// "tab:" and the rest as an unsigned decimal number; 0 for anything else.
std::size_t parse_tab_index(std::string_view rest);

// The question asked before an action, if any.
std::optional<std::string> question_for(std::string_view action);

// The background step of a host action: the error text, and the state read afterwards.
struct ActionOutcome {
    std::optional<std::string> error;
    std::optional<json::Value> status;
};
ActionOutcome host_action_job(const HostLocator& host, std::string_view action);

}  // namespace tarnvex::panel
