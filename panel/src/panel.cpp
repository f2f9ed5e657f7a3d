/*
 * Keeps the panel's visible state current and carries out button actions. Slow work goes through
 * spawn: a job runs in the background on copied values, and its apply step changes the fields on
 * the UI thread and redraws. Two loops, for discs and host status, reschedule themselves after
 * each answer; a changed session also starts a network check. run_action sorts action texts, and
 * busy keeps host actions, online requests and maintenance from overlapping.
 */
#include "panel/src/panel.h"

#include <charconv>
#include <limits>

#include "panel/src/status_view.h"

namespace tarnvex::panel {

namespace {

constexpr std::string_view kUpdatePrefix = "Update available: ";

// substr clamps its count, so a text shorter than p simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: the unsigned subtraction would wrap for a shorter text and substr
// would throw.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string first_word(std::string_view action) {
    auto words = split_words(action);
    return words.empty() ? std::string() : words.front();
}

// A missing member and an explicit null both come back as null, so callers can compare two
// sessions without testing for presence.
json::Value member_or_null(const json::Value& v, std::string_view key) {
    const auto* m = member(v, key);
    return m ? *m : json::Value{};
}

struct OnlineOutcome {
    Result<Captured> result;
};

}  // namespace

// One leading plus is accepted, so "+12" gives 12. Empty text, "+", "++1", "1a" and a number too
// large for size_t all give 0, which is also the index of the initial tab.
std::size_t parse_tab_index(std::string_view rest) {
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return 0;
    std::size_t n = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return 0;
        std::size_t d = static_cast<std::size_t>(c - '0');
        // Tests n * 10 + d against the maximum without computing it. With a maximum of 255, n = 25
        // and d = 5 pass because 250 / 10 is 25, while d = 6 is refused because 249 / 10 is 24.
        if (n > (std::numeric_limits<std::size_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

// Matches on the first word, so arguments after it don't matter, except that "encryption" asks
// only when the text ends in "standard". No question means the action runs at once.
std::optional<std::string> question_for(std::string_view action) {
    std::string word = first_word(action);
    if (word == "rotate")
        return "Revoke the saved viewer now and create a fresh invitation? Remember the new viewer during pairing. "
               "The old key will not work if you cancel.";
    if (word == "revoke") return "Revoke this viewer? It will need to pair again.";
    if (word == "encryption" && ends_with(action, "standard"))
        return "Use standard X25519 for future invitations? Both ends must select standard TLS. Post-quantum key "
               "exchange will be off.";
    if (word == "--agent-video")
        return "Start video? Nearby requires a pairing and approval. Users with existing SSH access to this account "
               "can view this desktop without another prompt. No SSH service will be installed.";
    return std::nullopt;
}

// Runs on the background executor and so touches no Panel field. "rotate abc" becomes
// "--panel-action forget abc" followed by "--nearby-window"; "revoke abc" is the first step alone;
// other texts pass through as the host's words.
ActionOutcome host_action_job(const HostLocator& host, std::string_view action) {
    ActionOutcome out;
    if (action.size() >= 7 && starts_with(action, "rotate ")) {
        out.error = run_host_words(host, "--panel-action forget " + std::string(action.substr(7)));
        // Opened only after the forget succeeded, so a failed one keeps its error text. This start
        // is detached: no error means the window process started, not that pairing finished.
        if (!out.error) out.error = run_host_words(host, "--nearby-window");
    } else if (action.size() >= 7 && starts_with(action, "revoke ")) {
        out.error = run_host_words(host, "--panel-action forget " + std::string(action.substr(7)));
    } else {
        out.error = run_host_words(host, action);
    }
    // Read after a failure too, so the panel shows the state the host is really in.
    out.status = read_panel_state(host);
    return out;
}

Panel::Panel(Executor& executor, PanelEnv env) : executor_(executor), env_(std::move(env)) {}

// The tasks start here and not in the constructor because spawn calls weak_from_this, which yields
// a usable pointer only once a shared_ptr owns the object.
std::shared_ptr<Panel> Panel::create(Executor& executor, PanelEnv env) {
    auto p = std::make_shared<Panel>(executor, std::move(env));
    p->disc_watch();
    p->poll();
    p->start_encoders();
    return p;
}

void Panel::notify() {
    if (env_.redraw) env_.redraw();
}

// The job gets no Panel, so callers copy what it needs into the closure. Only apply may touch
// fields, and it is skipped when the panel has gone by then.
template <class R>
void Panel::spawn(std::function<R()> job, std::function<void(Panel&, R)> apply) {
    std::weak_ptr<Panel> weak = weak_from_this();
    // A plain pointer, so the executor must outlive the jobs it runs, even when the panel does
    // not.
    Executor* ex = &executor_;
    executor_.background([weak, ex, job = std::move(job), apply = std::move(apply)]() mutable {
        // Build the result first: a view released meanwhile simply never sees it.
        auto result = std::make_shared<R>(job());
        ex->post([weak, result, apply = std::move(apply)] {
            if (auto self = weak.lock()) apply(*self, std::move(*result));
        });
    });
}

void Panel::disc_watch() {
    auto check = env_.check_discs;
    // An empty hook counts as no disc.
    spawn<DiscRelease>([check] { return check ? check() : DiscRelease{DiscNone{}}; },
                       [](Panel& p, DiscRelease r) {
                           if (!same_release(p.disc_release, r)) {
                               p.disc_release = std::move(r);
                               p.notify();
                           }
                           // The timer holds a weak pointer, so a waiting check neither keeps a
                           // closed panel alive nor runs on it.
                           std::weak_ptr<Panel> weak = p.weak_from_this();
                           p.executor_.post_after(p.env_.disc_interval, [weak] {
                               if (auto self = weak.lock()) self->disc_watch();
                           });
                       });
}

void Panel::poll() {
    auto host = env_.host;
    spawn<std::optional<json::Value>>([host] { return read_panel_state(host); },
                                      [](Panel& p, std::optional<json::Value> v) {
                                          p.apply_status(std::move(v));
                                          // The next poll 2 s after this answer, not every 2 s.
                                          std::weak_ptr<Panel> weak = p.weak_from_this();
                                          p.executor_.post_after(p.env_.poll_interval, [weak] {
                                              if (auto self = weak.lock()) self->poll();
                                          });
                                      });
}

void Panel::apply_status(std::optional<json::Value> read) {
    // A read begun before an action could bring back older state, so answers are dropped while
    // busy. Polling goes on, because the caller schedules the next read either way.
    if (busy) return;
    json::Value next = read ? std::move(*read) : json::Value{};
    if (values_equal(next, status)) return;
    json::Value old_session = session_of(status);
    json::Value new_session = session_of(next);
    // Only the session's id and state decide whether the network check is repeated; other changes
    // just redraw. A null status never counts as unchanged, so the first answer starts the first
    // check.
    bool unchanged = !status.is_null() &&
                     values_equal(member_or_null(old_session, "id"), member_or_null(new_session, "id")) &&
                     values_equal(member_or_null(old_session, "state"), member_or_null(new_session, "state"));
    status = std::move(next);
    if (!unchanged && !status.is_null()) {
        network_health.reset();
        // Does nothing if a check is already running; apply_network_health then notices the
        // different session and starts again.
        start_network_health();
    }
    notify();
}

void Panel::start_encoders() {
    auto host = env_.host;
    spawn<std::optional<std::string>>(
        [host]() -> std::optional<std::string> {
            auto r = run_host_captured(host, {"--encoders"});
            if (!r || !valid_utf8(r->out)) return std::nullopt;
            return r->out;
        },
        [](Panel& p, std::optional<std::string> text) {
            // A failed run or invalid UTF-8 leaves an empty label in place of the initial
            // "Checking encoders…".
            p.encoders_label = text ? trim_unicode_space(*text) : std::string();
            p.notify();
        });
}

void Panel::start_network_health() {
    if (checking_network) return;
    checking_network = true;
    notify();
    // This snapshot travels with the job, so the result can be matched to the session it was
    // computed for.
    json::Value session = session_of(status);
    Live live = live_of_session(session);
    auto compute = env_.network_health;
    spawn<NetworkHealth>([compute, live] { return compute ? compute(live) : NetworkHealth{}; },
                         [session = std::move(session)](Panel& p, NetworkHealth h) {
                             p.apply_network_health(session, std::move(h));
                         });
}

void Panel::apply_network_health(json::Value session, NetworkHealth health) {
    // Must be cleared before the restart below, or start_network_health would return at its guard.
    checking_network = false;
    // Compares the whole session, not just id and state, so a result based on other values is
    // discarded.
    if (values_equal(session_of(status), session)) {
        network_health = std::move(health);
    } else {
        // The session changed while the check ran: check the new one.
        start_network_health();
    }
    notify();
}

// The label doubles as the memory between two presses. After "Update available: 1.2" the next
// press runs "download-update 1.2"; with any other label it runs "check-updates".
void Panel::start_online() {
    std::optional<std::string> version;
    if (online_label.size() >= kUpdatePrefix.size() && starts_with(online_label, kUpdatePrefix)) {
        version = online_label.substr(kUpdatePrefix.size());
        online_label = "Downloading…";
    } else {
        online_label = "Checking…";
    }
    busy = true;
    notify();
    auto host = env_.host;
    spawn<OnlineOutcome>(
        [host, version] {
            std::vector<std::string> args;
            if (version) {
                args = {"download-update", *version};
            } else {
                args = {"check-updates"};
            }
            return OnlineOutcome{run_host_captured(host, std::move(args))};
        },
        [](Panel& p, OnlineOutcome o) {
            p.busy = false;
            if (!o.result) {
                p.online_label = io_error_text(o.result.error());
            } else {
                const std::string& text = o.result->exit_code == 0 ? o.result->out : o.result->err;
                // Trimming also drops the output's final line break, which would otherwise end up
                // in the version cut from this label on the next press.
                p.online_label = trim_unicode_space(utf8_lossy(text));
            }
            p.notify();
        });
}

void Panel::start_host_action(std::string action) {
    busy = true;
    message.clear();
    auto host = env_.host;
    spawn<ActionOutcome>([host, action] { return host_action_job(host, action); },
                         [](Panel& p, ActionOutcome o) {
                             p.busy = false;
                             p.message = o.error.value_or(std::string());
                             // A failed read leaves null rather than the old state, and the next
                             // successful poll then counts as a change and repeats the network
                             // check.
                             p.status = o.status ? std::move(*o.status) : json::Value{};
                             p.notify();
                         });
    notify();
}

void Panel::start_maintenance(std::optional<DiscVerified> release) {
    busy = true;
    message = "Preparing maintenance…";
    auto host = env_.host;
    auto start = env_.start_maintenance;
    spawn<MaintenanceStart>(
        [host, start, release]() -> MaintenanceStart {
            // The status tested in run_action dates from the last poll, so the host is asked again
            // right before the script starts. An unreadable state refuses too.
            auto state = read_panel_state(host);
            if (!state || !maintenance_allowed(*state))
                return std::string("End active sessions and stop the agent on Overview first.");
            if (!start) return std::string("Missing maintenance files. Open Install.cmd on the installer disc.");
            return start(release);
        },
        [](Panel& p, MaintenanceStart failure) {
            if (!failure) {
                // The script takes over; busy stays set until the panel has gone.
                if (p.env_.quit) p.env_.quit();
                return;
            }
            p.busy = false;
            p.message = *failure;
            p.notify();
        });
    notify();
}

// Order matters: the network check and tab switches come before the busy test and so work during a
// running action, while "online" tests busy itself. Everything after that test is dropped while
// busy.
void Panel::run_action(std::string_view action) {
    if (action == "check-firewall") {
        start_network_health();
        return;
    }
    if (action == "online") {
        if (!busy) start_online();
        return;
    }
    if (action.size() >= 4 && starts_with(action, "tab:")) {
        tab = parse_tab_index(action.substr(4));
        message.clear();
        notify();
        return;
    }
    if (busy) return;
    if (action != "uninstall" && action != "disc-update") {
        if (auto q = question_for(action)) {
            // A missing confirm hook counts as No, so an action with a question cannot run
            // unasked.
            if (!env_.confirm || !env_.confirm(*q)) return;
        }
        start_host_action(std::string(action));
        return;
    }
    // Refuses early on the status already shown, before any question is put to the user.
    if (!maintenance_allowed(status)) {
        message = "Disconnect and stop the agent on Overview before continuing.";
        notify();
        return;
    }
    if (action == "uninstall") {
        if (!env_.confirm ||
            !env_.confirm("Uninstall Quenmark Helper for this account? This clears sharing permissions and startup. "
                          "Received files, saved pairing and audit history will remain."))
            return;
        // No release is what selects the uninstall script in stage_and_start.
        start_maintenance(std::nullopt);
        return;
    }
    const auto* verified = std::get_if<DiscVerified>(&disc_release);
    if (!verified) return;
    if (!env_.confirm || !env_.confirm("Update Quenmark Helper to v" + version_text(verified->version) +
                                       "? The panel will reopen. Saved settings will be kept."))
        return;
    start_maintenance(*verified);
}

}  // namespace tarnvex::panel
