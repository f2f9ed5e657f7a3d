/*
 * Pairs the host with a viewer, either by accepting connections on a listener or by connecting out
 * to an address the user typed. The accepting entry points share one loop and differ in whether a
 * deadline wraps it and in how they report an end without a viewer. The loop reports such an end
 * as a value, so a caller can tell a stop from an error. The typed address and code are checked as
 * text here, while the connecting path checks the resolved address again, because a host name can
 * resolve to any address.
 */
#include "host/src/nearby_accept.h"

#include "common/nearby_pairing.h"

namespace tarnvex {

namespace {

// One loop: up to three accepted connections, each checked against the LAN and given 8 seconds
// for TLS and pairing. An attempt is used up by every accepted connection, whatever its origin.
asio::awaitable<Result<AcceptOutcome>> accept_loop(asio::ip::tcp::acceptor& listener, const LanAddress& lan,
                                                   const SecretString& secret, bool standard_tls) {
    // Built once before the first accept, so a configuration error ends the call without using up
    // an attempt.
    auto config = nearby_tls_config(standard_tls);
    if (!config) co_return std::unexpected(std::move(config).error());
    for (int attempt = 0; attempt < kAcceptAttempts; ++attempt) {
        auto [ec, socket] = co_await listener.async_accept(use_nothrow);
        // A failing listener ends the loop, unlike a failing connection, which costs one attempt.
        if (ec) co_return std::unexpected(asio_error(ec));
        std::error_code pec;
        auto remote = socket.remote_endpoint(pec);
        // The endpoint lookup can fail when the peer has already gone. Here and at the subnet
        // check below, continue drops the socket and still advances the attempt counter.
        if (pec || !remote.address().is_v4()) continue;
        auto bytes = remote.address().to_v4().to_bytes();
        Ipv4 peer{{bytes[0], bytes[1], bytes[2], bytes[3]}};
        if (!same_lan_subnet(lan, peer)) continue;
        // The limit covers TLS and pairing of this one connection. A timeout or a wrong code is
        // not returned: the loop goes on to the next attempt, so a silent peer delays the others
        // by 8 seconds at most.
        auto paired = co_await with_timeout(pair_viewer(std::move(socket), *config, secret), kPairingLimit);
        if (paired) co_return AcceptOutcome{AcceptedViewer{std::move(*paired), peer}};
    }
    co_return AcceptOutcome{AcceptStop::AttemptsExhausted};
}

// Turns a timeout of the whole loop into the DeadlineReached value and passes any other error or
// outcome through unchanged. Pairing timeouts don't end up here, since the loop swallows them.
asio::awaitable<Result<AcceptOutcome>> under_deadline(asio::awaitable<Result<AcceptOutcome>> loop,
                                                      std::chrono::steady_clock::duration deadline) {
    auto r = co_await with_timeout(std::move(loop), deadline);
    if (!r && is_timeout(r.error())) co_return AcceptOutcome{AcceptStop::DeadlineReached};
    co_return r;
}

// Underscores, spaces and non-ASCII bytes are refused. A dot is refused too, but the caller has
// split the host at its dots before asking.
bool is_hex_or_letter_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The result is a view into the caller's text, so it must not outlive that text. Text of nothing
// but white space gives an empty view.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Waits without a deadline, so the one stop value the loop can give is AttemptsExhausted, and that
// becomes an error.
asio::awaitable<Result<AcceptedViewer>> accept_nearby_viewer(asio::ip::tcp::acceptor& listener, const LanAddress& lan,
                                                             const SecretString& secret, bool standard_tls) {
    auto r = co_await accept_loop(listener, lan, secret, standard_tls);
    if (!r) co_return std::unexpected(std::move(r).error());
    if (auto* v = std::get_if<AcceptedViewer>(&*r)) co_return std::move(*v);
    co_return fail(std::string(kAttemptsFailed));
}

// Exhausted attempts become an error here, while a reached deadline stays a value: an approval
// that nobody used has simply run out.
asio::awaitable<Result<AcceptOutcome>> accept_nearby_viewer_preapproved(
    asio::ip::tcp::acceptor& listener, const LanAddress& lan, const SecretString& secret, bool standard_tls,
    std::chrono::steady_clock::duration deadline) {
    auto r = co_await under_deadline(accept_loop(listener, lan, secret, standard_tls), deadline);
    if (r && std::holds_alternative<AcceptStop>(*r) && std::get<AcceptStop>(*r) == AcceptStop::AttemptsExhausted)
        co_return fail(std::string(kAttemptsFailed));
    co_return r;
}

// Both ways of stopping stay values, so the caller decides what follows exhausted attempts or a
// reached deadline.
asio::awaitable<Result<AcceptOutcome>> accept_nearby_viewer_code(asio::ip::tcp::acceptor& listener,
                                                                 const LanAddress& lan, const SecretString& code,
                                                                 bool standard_tls,
                                                                 std::chrono::steady_clock::duration deadline) {
    co_return co_await under_deadline(accept_loop(listener, lan, code, standard_tls), deadline);
}

asio::awaitable<Result<AcceptedViewer>> connect_to_viewer(std::string host, std::uint16_t port, SecretString code,
                                                          bool standard_tls) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
    if (rec)
        co_return std::unexpected(
            with_context(asio_error(rec), "Cannot resolve the viewer name. Try its private IP address."));
    // Takes the first private IPv4 result and skips the rest, so a name with both a public and a
    // private address still works. The later connect uses this exact endpoint; the name is not
    // resolved a second time.
    std::optional<asio::ip::tcp::endpoint> target;
    Ipv4 peer;
    for (const auto& entry : results) {
        auto ep = entry.endpoint();
        if (!ep.address().is_v4()) continue;
        auto b = ep.address().to_v4().to_bytes();
        Ipv4 a{{b[0], b[1], b[2], b[3]}};
        if (!is_private_ipv4(a)) continue;
        target = ep;
        peer = a;
        break;
    }
    if (!target) co_return fail("The viewer must resolve to a private IPv4 address.");
    asio::ip::tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(*target, use_nothrow);
    if (cec)
        co_return std::unexpected(
            with_context(asio_error(cec), "Cannot reach the viewer. Check its waiting screen and network access."));
    auto config = nearby_tls_config(standard_tls);
    if (!config) co_return std::unexpected(std::move(config).error());
    auto paired = co_await pair_viewer(std::move(socket), *config, code);
    if (!paired)
        co_return std::unexpected(
            with_context(std::move(paired).error(), "Pairing failed. Check the code and match the viewer's encryption mode."));
    co_return AcceptedViewer{std::move(*paired), peer};
}

// Checks the port first, then the host, then the code, and returns the message of the first
// failure. On success the host is trimmed and the code holds exactly eight digits without spaces.
Result<ViewerTarget> parse_viewer_address(std::string_view address, std::string_view code_text) {
    std::string_view text = trim(address);
    // Splitting at the last colon leaves any earlier colon in the host part, where the label check
    // refuses it.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail("Enter the viewer address with its port, such as 192.168.1.20:51234.");
    std::string_view port_text = text.substr(colon + 1);
    std::string_view host = text.substr(0, colon);

    if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
    std::uint32_t port = 0;
    bool port_ok = !port_text.empty();
    for (char c : port_text) {
        // Testing port before it is multiplied keeps it from overflowing: the largest value
        // reached is 65535 * 10 + 9 = 655359, and one more digit stops the loop. Leading zeros are
        // harmless, so "02000" gives 2000.
        if (c < '0' || c > '9' || port > 65535) {
            port_ok = false;
            break;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!port_ok || port < 1024 || port > 65535) return fail("Enter the port shown on the viewing Mac.");

    const char* bad_host = "Use a private IPv4 address or hostname and port.";
    if (host.empty()) return fail("Invalid viewer address.");
    if (host.size() >= 254) return fail(bad_host);
    std::string_view rest = host;
    for (;;) {
        // Without a further dot, find gives npos and substr takes the whole rest as the last
        // label. A trailing dot or two dots in a row give an empty label, which is refused.
        auto dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return fail(bad_host);
        for (char c : label)
            if (!is_hex_or_letter_label_char(c)) return fail(bad_host);
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (auto ip = parse_ipv4(host)) {
        if (!is_private_ipv4(*ip)) return fail("Choose a private IPv4 address for the viewer.");
    } else {
        // A host that is no IPv4 address must contain a letter to count as a name. "1.2.3" passes
        // the label checks but fails here, so it never reaches the resolver.
        bool letter = false;
        for (char c : host) letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) return fail("Invalid viewer address.");
    }

    std::string code;
    // Inner spaces are dropped so that "1234 5678" is accepted. Other characters, an inner tab
    // included, are kept and fail the digit check.
    for (char c : trim(code_text))
        if (c != ' ') code += c;
    bool digits = code.size() == 8;
    for (char c : code) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fail("Enter the eight-digit code shown in Quenmark.");
    return ViewerTarget{std::string(host), static_cast<std::uint16_t>(port), code};
}

}  // namespace tarnvex
