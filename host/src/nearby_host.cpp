/*
 * Carries one Nearby invitation from the desktop check to the end of its session. run_invitation
 * picks a way to meet the viewer by the invitation's kind: listen on the LAN, connect out to a
 * waiting viewer, or go through the relay. Each way returns a MetViewer, and the shared steps
 * after it record the authentication and pass the viewer to the session hook. The SessionGuard is
 * the state they share, updated with a phase and text before the long waits. The disconnect
 * watcher wraps a host task from outside and ends it when a file names the session.
 */
#include "host/src/nearby_host.h"

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "common/blocking_task.h"
#include "common/json_strict.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "host/src/nearby_accept.h"
#include "host/src/nearby_port.h"

namespace tarnvex {
namespace {

// The first byte becomes the highest: 01 02 03 04 gives 0x01020304.
Result<std::uint32_t> random_u32() {
    std::array<std::byte, 4> b{};
    TX_TRY(random_bytes(b));
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

// One line of the child's answer, newline included when there is one; at most a short line.
Result<std::string> read_answer_line(const FileHandle& pipe) {
    std::string line;
    // Reading single bytes lets the loop stop right at the newline instead of waiting for more
    // output. The cap ends the read when a child keeps writing without a newline, and end of file
    // returns whatever has arrived.
    while (line.size() < 64) {
        std::byte b{};
        std::size_t n = TX_TRY(pipe.read(std::span(&b, 1)));
        if (n == 0) break;
        line.push_back(static_cast<char>(b));
        if (line.back() == '\n') break;
    }
    return line;
}

// A failed draw counts as true. That is acceptable because the bit decides nothing but which of
// two tasks starts first.
bool random_bit() {
    auto r = random_u32();
    return !r || (*r & 1) != 0;
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_nothrow);
}

asio::awaitable<Result<MetViewer>> meet_listen(const ListenInvitation& inv, SessionGuard& guard, bool standard_tls,
                                               const InvitationHooks& hooks, const NearbyHostOptions& options) {
    std::optional<SecretString> secret;
    std::optional<std::string> id;
    // The stored secret is read before a port is opened, so a missing or unreadable viewer ends
    // the invitation before anything is announced. Preapproval without a remembered viewer is
    // refused at the same point.
    if (inv.remembered) {
        auto read = read_remembered_viewer(options.credential_target);
        if (!read) co_return std::unexpected(std::move(read.error()));
        id = viewer_id(read->view());
        secret.emplace(std::move(*read));
    } else if (inv.preapproval) {
        co_return fail(std::string(kNeedsRememberedViewer));
    }
    guard.session().fingerprint = id;

    std::uint16_t port = 0;
    if (options.port) {
        port = *options.port;
    } else {
        auto stored = nearby_port();
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        port = *stored;
    }
    auto executor = co_await asio::this_coro::executor;
    auto bound = bind_nearby_listener(executor, inv.lan.address, port);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    asio::ip::tcp::acceptor listener = std::move(*bound);
    std::error_code ec;
    auto local = listener.local_endpoint(ec);
    if (ec) co_return std::unexpected(asio_error(ec));
    // Port 0 asks the system to choose one, so the bound port is read back; the announcement and
    // the offers must carry the real number.
    port = local.port();

    auto instance = instance_name(inv.remembered);
    if (!instance) co_return std::unexpected(std::move(instance.error()));
    // Without mDNS the viewer can still be pointed at the address by hand.
    std::optional<NearbyAnnouncement> announcement;
    if (auto a = announce_nearby(inv.lan, port, *instance, id, options.mdns)) announcement.emplace(std::move(*a));

    guard.session().network.phase = Phase::Advertising;
    auto state = set_session_state(guard, inv.preapproval ? "Preapproved" : "Waiting for viewer");
    if (!state) co_return std::unexpected(std::move(state.error()));

    std::optional<AcceptedViewer> accepted;
    if (inv.remembered) {
        InvitationOffer offer{*instance, inv.lan.address, port, std::nullopt};
        auto sent = co_await hooks.offer(offer);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (!inv.preapproval) {
            auto r = co_await accept_nearby_viewer(listener, inv.lan, *secret, standard_tls);
            if (!r) co_return std::unexpected(std::move(r.error()));
            accepted.emplace(std::move(*r));
        } else {
            auto r = co_await accept_nearby_viewer_preapproved(listener, inv.lan, *secret, standard_tls,
                                                               options.preapproval_limit);
            if (!r) co_return std::unexpected(std::move(r.error()));
            // The preapproved wait can stop without a viewer, and either reason for stopping ends
            // the invitation with the same message. There is no new round as there is with codes.
            if (std::holds_alternative<AcceptStop>(*r)) co_return fail(std::string(kPreapprovalExpired));
            accepted.emplace(std::move(std::get<AcceptedViewer>(*r)));
        }
    } else {
        SecretString previous;
        // Each round draws a code, offers it and waits for a viewer. An expired code and one with
        // its attempts used up both lead to another round, while an error ends the invitation.
        while (!accepted) {
            auto code = draw_code(previous);
            if (!code) co_return std::unexpected(std::move(code.error()));
            InvitationOffer offer{*instance, inv.lan.address, port, *code};
            auto sent = co_await hooks.offer(offer);
            // The hook is done with the offer, so its copy of the code is dropped before a wait
            // that may last the code's whole lifetime.
            offer.code.reset();
            if (!sent) co_return std::unexpected(std::move(sent.error()));
            // The code's lifetime counts from its delivery.
            auto r = co_await accept_nearby_viewer_code(listener, inv.lan, *code, standard_tls, options.code_lifetime);
            if (!r) co_return std::unexpected(std::move(r.error()));
            if (auto* viewer = std::get_if<AcceptedViewer>(&*r)) {
                accepted.emplace(std::move(*viewer));
                break;
            }
            // The pause slows down repeated guessing across codes. A code that merely expired is
            // replaced without delay.
            if (std::get<AcceptStop>(*r) == AcceptStop::AttemptsExhausted) co_await pause_for(options.retry_pause);
            previous = std::move(*code);
        }
    }
    // With a viewer accepted, the announcement and the listener end before the session begins, so
    // nobody else is drawn to this port. An error from close is ignored because the accepted
    // stream does not depend on the listener.
    announcement.reset();
    listener.close(ec);
    secret.reset();
    co_return MetViewer{std::move(accepted->stream), accepted->peer, std::nullopt, std::nullopt};
}

asio::awaitable<Result<MetViewer>> meet_waiting_viewer(const ViewerConnectInvitation& inv, SessionGuard& guard,
                                                       bool standard_tls, const NearbyHostOptions& options) {
    guard.session().network.phase = Phase::Connecting;
    auto state = set_session_state(guard, "Connecting to viewer");
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto connect = connect_to_viewer(inv.host, inv.port, inv.code, standard_tls);
    // An awaitable does not run until it is awaited, so the limit covers the whole connection
    // attempt. A timeout gets wording for the user; other errors pass through unchanged.
    auto r = co_await with_timeout<AcceptedViewer>(std::move(connect), options.viewer_connect_limit);
    if (!r) {
        if (is_timeout(r.error())) co_return fail(std::string(kViewerTimedOut));
        co_return std::unexpected(std::move(r.error()));
    }
    co_return MetViewer{std::move(r->stream), r->peer, std::nullopt, std::nullopt};
}

asio::awaitable<Result<MetViewer>> meet_relayed_viewer(const RelayInvitation& inv, SessionGuard& guard,
                                                       bool standard_tls, const InvitationHooks& hooks,
                                                       const NearbyHostOptions& options) {
    guard.session().network.phase = Phase::Connecting;
    auto state = set_session_state(guard, "Waiting in Vorn Drosk");
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Without a LAN only the relayed and NAT routes remain.
    std::vector<LanAddress> lans;
    if (auto found = lan_addresses()) lans = std::move(*found);
    auto paired = co_await run_drosk_invitation(inv.profile, inv.code, standard_tls, lans, options.drosk);
    if (!paired) co_return std::unexpected(std::move(paired.error()));
    if (!paired->session) co_return fail(condition_failed("the relay invitation returned a session"));
    std::string text = paired->name + " \xC2\xB7 " + paired->route.label;
    // Appends to the cipher text that run_invitation set earlier, so with standard TLS, name A and
    // route B it reads "X25519 · A · B".
    guard.session().cipher += " \xC2\xB7 " + text;
    auto sent = co_await hooks.relay_status(text);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // A direct route's socket names the viewer; through the relay its address is not known.
    Ipv4 peer;
    // A failed lookup is not an error here: peer keeps its default value, and run_invitation then
    // skips the round-trip measurement.
    if (paired->route.control) {
        std::error_code ec;
        auto remote = paired->session->lowest_layer().remote_endpoint(ec);
        if (!ec && remote.address().is_v4()) peer = Ipv4::from_value(remote.address().to_v4().to_uint());
    }
    co_return MetViewer{std::move(*paired->session), peer, paired->permissions, std::move(paired->route.control)};
}

}  // namespace

// The presence of the value counts, not the value itself: preapproval holding false means
// preapproved without control and still returns true.
bool is_preapproved(const InvitationKind& kind) {
    auto* l = std::get_if<ListenInvitation>(&kind);
    return l && l->preapproval.has_value();
}

bool is_remembered(const InvitationKind& kind) {
    auto* l = std::get_if<ListenInvitation>(&kind);
    return l && l->remembered;
}

asio::awaitable<Status> run_invitation(const InvitationKind& kind, SessionGuard& guard, bool standard_tls,
                                       const InvitationHooks& hooks, const NearbyHostOptions& options) {
    auto ready = co_await check_desktop(options.desktop_program, options.desktop_limit);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    // Starts from a fresh network record, which has to happen before the meeting functions set
    // their phase in it.
    guard.session().network = Live{};
    guard.session().cipher = std::string(nearby_cipher(standard_tls));

    Result<MetViewer> met = fail("no invitation kind");
    if (auto* listen = std::get_if<ListenInvitation>(&kind)) {
        met = co_await meet_listen(*listen, guard, standard_tls, hooks, options);
    } else if (auto* viewer = std::get_if<ViewerConnectInvitation>(&kind)) {
        met = co_await meet_waiting_viewer(*viewer, guard, standard_tls, options);
    } else {
        met = co_await meet_relayed_viewer(std::get<RelayInvitation>(kind), guard, standard_tls, hooks, options);
    }
    if (!met) co_return std::unexpected(std::move(met.error()));

    std::optional<std::uint32_t> rtt;
    if (!(met->peer == Ipv4{})) rtt = tcp_rtt_us(met->stream.lowest_layer().native_handle());
    record_authenticated(guard.session(), met->peer, rtt);
    auto state = set_session_state(guard, "Authenticated");
    if (!state) co_return std::unexpected(std::move(state.error()));

    // Without a kept relay connection there is nothing to keep alive, so the session runs alone
    // and its status is the result.
    if (!met->control) co_return co_await hooks.session(*met);

    using namespace asio::experimental::awaitable_operators;
    // Both tasks work on met, which lives in this coroutine's frame. The combined wait below
    // cancels the loser and lets it finish before returning, so met outlives them both.
    auto session = hooks.session(*met);
    auto beat = drosk_heartbeat(*met->control, options.heartbeat_read, options.heartbeat_pause);
    // The two branches differ in starting order, and with it in the index that means the session:
    // 0 here, 1 below. If the heartbeat finishes first, its own status is dropped and the link is
    // reported as ended.
    if (random_bit()) {
        auto outcome = co_await (std::move(session) || std::move(beat));
        if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    } else {
        auto outcome = co_await (std::move(beat) || std::move(session));
        if (outcome.index() == 1) co_return std::move(std::get<1>(outcome));
    }
    co_return fail(std::string(kDroskLinkEnded));
}

asio::awaitable<Status> check_desktop(std::string program, std::chrono::steady_clock::duration limit) {
    if (program.empty()) {
        auto own = own_executable_path();
        if (!own) co_return std::unexpected(std::move(own.error()));
        program = std::move(*own);
    }
    SpawnOptions options;
    options.program = program;
    options.args = {"--desktop-status"};
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    options.no_window = true;
    auto child = spawn_process(options);
    if (!child) co_return std::unexpected(std::move(child.error()));
    // The reading thread owns the pipe: a child that never answers leaves it blocked, not us.
    auto out = std::make_shared<FileHandle>(std::move(child->stdout_pipe));
    FileHandle in = std::move(child->stdin_pipe);
    auto written = in.write_all(std::string_view("check\n"));
    in = FileHandle();
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto read = run_blocking<std::string>([out]() { return read_answer_line(*out); });
    auto line = co_await with_timeout<std::string>(std::move(read), limit);
    if (!line) co_return std::unexpected(std::move(line.error()));
    // The expected text includes the newline, so an answer cut off before it, or an empty one from
    // a child that exited early, counts as not ready.
    if (*line != kDesktopReadyLine) co_return fail(std::string(kDesktopNotReady));
    co_return Status{};
}

Result<SecretString> draw_code(const SecretString& previous) {
    // Rejection keeps the 100,000,000 values equally likely.
    constexpr std::uint64_t kCodes = 100'000'000;
    // 2^32 / 100,000,000 is 42, so kAccept is 4,200,000,000 and about 2 percent of the draws are
    // repeated. Without this, remainders below 94,967,296 would come from 43 inputs and the rest
    // from 42.
    constexpr std::uint64_t kAccept = (std::uint64_t{1} << 32) / kCodes * kCodes;
    for (;;) {
        std::uint32_t r = TX_TRY(random_u32());
        if (r >= kAccept) continue;
        std::uint32_t v = static_cast<std::uint32_t>(r % kCodes);
        std::string text(8, '0');
        // Filling from the right over a string of zeros keeps the leading ones: 1234567 becomes
        // "01234567".
        for (int i = 7; i >= 0; --i, v /= 10) text[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        SecretString code(std::move(text));
        if (code.view() != previous.view()) return code;
    }
}

Result<std::string> instance_name(bool remembered) {
    std::uint32_t r = TX_TRY(random_u32());
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = remembered ? "Key-" : "Win-";
    // Goes from the highest four bits to the lowest, so small numbers keep their zeros: 10 gives
    // "0000000A".
    for (int shift = 28; shift >= 0; shift -= 4) name.push_back(kHex[(r >> shift) & 0xF]);
    return name;
}

Result<asio::ip::tcp::acceptor> bind_nearby_listener(const asio::any_io_executor& executor, Ipv4 address,
                                                     std::uint16_t port) {
    asio::ip::tcp::acceptor listener(executor);
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(address.value()), port);
    std::error_code ec;
    // Each step runs only while ec is clear, so the first failure is the one reported. Options
    // that affect binding must be set between open and bind.
    listener.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // Rebinding right after an earlier invitation; on Windows the option would let another
    // program take the port from under us, so it stays off there.
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(with_context(asio_error(ec), "Cannot listen on " + ipv4_text(address) + ":" +
                                                     std::to_string(port) +
                                                     ". Check the address or choose a free Helper port."));
    return listener;
}

std::string_view nearby_cipher(bool standard_tls) { return standard_tls ? "X25519" : "X25519 + ML-KEM-768"; }

void record_authenticated(Session& session, Ipv4 peer, std::optional<std::uint32_t> rtt_us) {
    session.network.phase = Phase::Authenticated;
    // A peer without an address gets the fixed label, and tcp_us is left untouched even if a time
    // was passed in.
    if (peer == Ipv4{}) {
        session.peer = std::string(kZarithPeer);
        return;
    }
    session.network.tcp_us = rtt_us;
    session.peer = ipv4_text(peer);
}

// The quotes are part of the format: a file holding "abc" with its quotes matches the id abc,
// while the bare word abc does not parse. Other JSON values, such as numbers, give false.
bool is_disconnect_request(std::string_view content, std::string_view id) {
    auto v = json::parse(content);
    if (!v) return false;
    const std::string* s = v->string();
    return s && *s == id;
}

asio::awaitable<Status> watch_disconnect(std::string path, std::string id,
                                         std::chrono::steady_clock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // A file that is missing or cannot be read means no request yet, so polling goes on. A
        // failed timer wait is what ends the watch with an error.
        auto content = read_file(path, 4096);
        if (content && is_disconnect_request(*content, id)) co_return Status{};
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec) co_return std::unexpected(asio_error(ec));
    }
}

asio::awaitable<Status> run_nearby_with_disconnect(std::string path, std::string id, asio::awaitable<Status> host,
                                                   std::chrono::steady_clock::duration interval) {
    using namespace asio::experimental::awaitable_operators;
    // Which branch is started (and so looked at) first is drawn for each run.
    bool host_first = random_bit();
    auto watcher = watch_disconnect(std::move(path), std::move(id), interval);
    if (host_first) {
        // The task that finishes first cancels the other, and the index follows the operand order,
        // so the host is 0 here and 1 in the call below. The watcher's own status is not looked
        // at: whenever it finishes first, the result is success.
        auto outcome = co_await (std::move(host) || std::move(watcher));
        if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
        co_return Status{};
    }
    auto outcome = co_await (std::move(watcher) || std::move(host));
    if (outcome.index() == 1) co_return std::move(std::get<1>(outcome));
    co_return Status{};
}

}  // namespace tarnvex
