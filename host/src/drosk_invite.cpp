/*
 * Takes an eight-digit code to a paired session with a viewer, first through the relay service and
 * then, where both ends agree, over a direct TCP connection. run_drosk_invitation drives the
 * sequence: it gets a match over TLS, takes the TCP socket out from under that TLS layer, pairs
 * over the relayed bytes and hands the session to select_drosk_route. That function swaps offers
 * and steps through up to three candidates in lockstep with the viewer, so both ends must send and
 * read in the same order. An adopted direct session takes the relayed one's place, and the relayed
 * one lives on as a control channel.
 */
#include "host/src/drosk_invite.h"

#include "common/helpers.h"
#include "common/nearby_pairing.h"
#include "drosk/link/src/link.h"

namespace tarnvex {

using namespace std::chrono_literals;

RouteOptions::RouteOptions() : helper(true), standard_tls(false), attempt_limit(1500ms) {}
// The route limit has to cover the offers, the flags and three attempts: 3 x 1.5 s is 4.5 s, which
// leaves 7.5 s of the 12 s for messages.
DroskLimits::DroskLimits() : connect(10s), match(125s), pairing(8s), route(12s), attempt(1500ms) {}

namespace {

// Looks at the front of s only. len receives the byte length of the space found and keeps its old
// value when the result is false. The table holds UTF-8 sequences, so U+3000 counts as three
// bytes.
bool is_unicode_space_prefix(std::string_view s, std::size_t& len) {
    static constexpr std::string_view spaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                                                  "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                                  "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                  "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (!s.empty() && (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r'))) {
        len = 1;
        return true;
    }
    for (auto sp : spaces)
        if (s.starts_with(sp)) {
            len = sp.size();
            return true;
        }
    return false;
}

// White space as Unicode defines it, at both ends.
std::string_view trim_unicode(std::string_view s) {
    std::size_t len = 0;
    while (is_unicode_space_prefix(s, len)) s.remove_prefix(len);
    for (;;) {
        bool cut = false;
        // No space in the table is longer than three bytes, so three tail lengths are enough. len
        // == back demands that the tail is one space and nothing more: in "7 8" the two-byte tail
        // " 8" starts with a space of length 1, and cutting that tail would lose the 8.
        for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            std::string_view tail = s.substr(s.size() - back);
            if (is_unicode_space_prefix(tail, len) && len == back) {
                s.remove_suffix(back);
                cut = true;
                break;
            }
        }
        if (!cut) return s;
    }
}

Ipv4 to_ipv4(const asio::ip::address_v4& a) {
    auto b = a.to_bytes();
    return Ipv4{{b[0], b[1], b[2], b[3]}};
}

// The address is a number in host byte order, as address_v4 expects: 0x7F000001 gives 127.0.0.1.
asio::ip::tcp::endpoint to_endpoint(const Ipv4SocketAddress& a) {
    return {asio::ip::address_v4(a.address), a.port};
}

bool on_own_lan(Ipv4 a, const std::vector<LanAddress>& lans) {
    for (const auto& lan : lans)
        if (same_lan_subnet(lan, a)) return true;
    return false;
}

// Needs an exact match with one of the host's interfaces, whereas on_own_lan accepts any neighbour
// in their subnets.
bool is_own_lan_address(Ipv4 a, const std::vector<LanAddress>& lans) {
    for (const auto& lan : lans)
        if (lan.address == a) return true;
    return false;
}

asio::awaitable<Result<bool>> read_flag(NearbyStream& s) { co_return co_await read_control_message(s, parse_flag); }

// Tries one route and pairs over it. Candidate 0 accepts a connection from the viewer, 1 connects
// to the viewer's listener and 2 connects to the viewer's external address. The preconditions come
// before any network wait, so an impossible candidate fails at once instead of using up its time
// limit. The reference parameters must stay alive until the coroutine ends.
asio::awaitable<Result<NearbyStream>> attempt(int candidate, std::optional<asio::ip::tcp::acceptor>& listener,
                                              const std::optional<Offer>& viewer, const Match& match,
                                              asio::ip::tcp::endpoint relayed_local, const std::vector<LanAddress>& lans,
                                              const SecretString& token, const RouteOptions& options) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    if (candidate < 2) {
        // A LAN route needs two sources to agree: the address in the viewer's own offer must be
        // the peer address the match reported, and it must lie in a subnet of this host.
        if (!viewer || !viewer->listener || viewer->listener->address != match.peer.address ||
            !on_own_lan(Ipv4::from_value(viewer->listener->address), lans))
            co_return fail("No available LAN");
        if (!listener) co_return fail("No local listener");
        if (candidate == 0) {
            auto [ec, accepted] = co_await listener->async_accept(use_nothrow);
            if (ec) co_return std::unexpected(asio_error(ec));
            std::error_code rec;
            auto remote = accepted.remote_endpoint(rec);
            // Only the address is compared, since the viewer connects from a port of its own
            // choosing. A stranger's connection ends this candidate; the listener is not asked for
            // another one.
            if (rec || !remote.address().is_v4() || remote.address().to_v4().to_uint() != viewer->listener->address)
                co_return fail("Connection from another address");
            socket = std::move(accepted);
        } else {
            auto [ec] = co_await socket.async_connect(to_endpoint(*viewer->listener), use_nothrow);
            if (ec) co_return std::unexpected(asio_error(ec));
        }
    } else {
        Ipv4 peer = Ipv4::from_value(match.peer.address);
        Ipv4 external = Ipv4::from_value(match.external.address);
        // The viewer's offer must repeat the peer endpoint of the match, port included. Two ends
        // with the same external address are turned down, as are ports below 1024 and addresses
        // that is_public_ipv4 rejects.
        if (match.peer.port < 1024 || !viewer || !(viewer->external == match.peer) ||
            match.external.address == match.peer.address || !is_public_ipv4(peer) || !is_public_ipv4(external))
            co_return fail("No NAT route");
        std::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        if (!ec) socket.bind(relayed_local, ec);
        if (ec) co_return std::unexpected(asio_error(ec));
        auto [cec] = co_await socket.async_connect(to_endpoint(match.peer), use_nothrow);
        if (cec) co_return std::unexpected(asio_error(cec));
    }
    // A bare TCP connection proves nothing about who is at the other end, so a candidate counts as
    // successful only after TLS and pairing with the token.
    co_return co_await pair_over_drosk(std::move(socket), token, options.helper, options.standard_tls);
}

}  // namespace

Result<DroskInvite> check_drosk_invite(const std::optional<Profile>& profile, std::string_view code) {
    if (!profile || profile->role != Role::Helper) return fail("Select a Helper profile");
    SecretString cleaned;
    {
        std::string digits;
        // Trimming removes every kind of Unicode space at the ends, but inside the code only the
        // plain space is dropped. "1234 5678" becomes "12345678", while a tab in the middle stays
        // and fails the digit check.
        for (char c : trim_unicode(code))
            if (c != ' ') digits += c;
        cleaned = SecretString(std::move(digits));
    }
    // The size is in bytes. Digits outside ASCII take several bytes each and are refused by the
    // range check below as well.
    bool ok = cleaned.view().size() == 8;
    for (char c : cleaned.view()) ok = ok && c >= '0' && c <= '9';
    if (!ok) return fail("Enter eight digits.");
    return DroskInvite{*profile, std::move(cleaned)};
}

// The cause is deliberately left out of the text: a wrong code and a TLS mode mismatch both show
// up here as a failed pairing.
Error drosk_code_error(const Error&) { return make_error("Check the Drosk code and TLS mode on both devices."); }

// Rejects the ranges that are private, shared, local or reserved, and treats everything else as
// public. Candidate 2 depends on it for both ends.
bool is_public_ipv4(Ipv4 a) {
    auto o = a.octets;
    if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return false;
    // The mask keeps the top two bits, so the second octet may be 64 to 127: 100.63.x.x is public,
    // 100.64.x.x is not.
    if (o[0] == 100 && (o[1] & 0xC0) == 64) return false;
    if (o[0] == 169 && o[1] == 254) return false;
    // The mask keeps the upper four bits, which covers 172.16.x.x to 172.31.x.x.
    if (o[0] == 172 && (o[1] & 0xF0) == 16) return false;
    if (o[0] == 192 && o[1] == 0 && (o[2] == 0 || o[2] == 2)) return false;
    if (o[0] == 192 && o[1] == 168) return false;
    // Clearing the lowest bit makes 18 and 19 compare equal to 18.
    if (o[0] == 198 && (o[1] & 0xFE) == 18) return false;
    if (o[0] == 198 && o[1] == 51 && o[2] == 100) return false;
    if (o[0] == 203 && o[1] == 0 && o[2] == 113) return false;
    return true;
}

asio::awaitable<Result<NearbyStream>> pair_over_drosk(asio::ip::tcp::socket socket, SecretString secret, bool helper,
                                                      bool standard_tls) {
    std::error_code ec;
    // Flags and heartbeats are tiny writes that wait for an answer, and Nagle's algorithm could
    // hold them back.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(asio_error(ec));
    // run_drosk_invitation recognises this error by its exact text, so both strings must change
    // together.
    if (!helper) co_return fail("A viewer profile cannot share this desktop.");
    auto config = nearby_tls_config(standard_tls);
    if (!config) co_return std::unexpected(std::move(config).error());
    co_return co_await pair_viewer(std::move(socket), *config, std::move(secret));
}

asio::awaitable<Result<DroskRoute>> select_drosk_route(std::optional<NearbyStream>& slot, const Match& match,
                                                       const std::vector<LanAddress>& lans, const RouteOptions& options) {
    auto executor = co_await asio::this_coro::executor;
    std::error_code ec;
    // slot must hold a session on entry. The local endpoint is read while the relayed session is
    // still in it, because adoption moves that session away.
    auto local = slot->next_layer().local_endpoint(ec);
    if (ec) co_return std::unexpected(asio_error(ec));
    if (!local.address().is_v4()) co_return fail("Drosk requires IPv4");
    Ipv4 local_ip = to_ipv4(local.address().to_v4());

    std::optional<asio::ip::tcp::acceptor> listener;
    std::optional<Ipv4SocketAddress> listener_address;
    // A listener makes sense only if the relayed connection itself leaves through one of the
    // host's private LAN interfaces, since the viewer is then offered that same address.
    if (match.direct && is_private_ipv4(local_ip) && is_own_lan_address(local_ip, lans)) {
        asio::ip::tcp::acceptor a(executor);
        std::error_code lec;
        a.open(asio::ip::tcp::v4(), lec);
        // Port 0 lets the system pick a free port, which is why local_endpoint is asked afterwards
        // for the number to offer. A failure in these steps is not fatal: the offer then carries
        // no listener and the LAN candidates fail quickly.
        if (!lec) a.bind({local.address(), 0}, lec);
        if (!lec) a.listen(asio::socket_base::max_listen_connections, lec);
        if (!lec) {
            auto bound = a.local_endpoint(lec);
            if (!lec && bound.address().is_v4())
                listener_address = Ipv4SocketAddress{bound.address().to_v4().to_uint(), bound.port()};
            listener = std::move(a);
        }
    }

    Offer mine{listener_address, match.external, match.direct};
    auto sent = co_await write_control_message(*slot, offer_json(mine));
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto theirs = co_await read_control_message(*slot, parse_offer);
    if (!theirs) co_return std::unexpected(std::move(theirs).error());
    // Both ends must leave at this point under the same condition. If one went on to the
    // candidates alone, it would wait for flags that never come.
    if (!match.direct || !theirs->direct) co_return DroskRoute{std::string(kDroskRelayRoute), std::nullopt};

    // Direct streams pair with a secret exported from the relayed session, not with the typed
    // code, which ties them to the viewer that already paired.
    auto key = export_resume_key(*slot);
    if (!key) co_return std::unexpected(std::move(key).error());
    SecretString token(to_hex(key->data(), key->size()));
    key->wipe();
    std::optional<Offer> viewer = *theirs;

    for (int candidate = 0; candidate < 3; ++candidate) {
        auto direct = co_await with_timeout(
            attempt(candidate, listener, viewer, match, local, lans, token, options), options.attempt_limit);
        // Each candidate costs exactly one flag in each direction, even when it failed at once.
        // Skipping the exchange would leave the two ends on different candidates, with later flags
        // read as answers to the wrong one.
        sent = co_await write_control_message(*slot, flag_json(direct.has_value()));
        if (!sent) co_return std::unexpected(std::move(sent).error());
        auto confirmed = co_await read_flag(*slot);
        if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
        if (direct && *confirmed) {
            // The relayed session has to move into the route before emplace, which destroys
            // whatever slot still holds. The label index is the candidate number, so the order of
            // kDroskRouteLabels must follow the order in attempt.
            DroskRoute route{std::string(kDroskRouteLabels[candidate]), std::move(slot)};
            slot.emplace(std::move(*direct));
            co_return route;
        }
        // This end succeeded but the viewer did not, so the connection is closed and the next
        // candidate gets its turn.
        if (direct) {
            std::error_code ignored;
            direct->lowest_layer().close(ignored);
        }
    }
    co_return DroskRoute{std::string(kDroskRelayRoute), std::nullopt};
}

asio::awaitable<Result<DroskPaired>> run_drosk_invitation(const Profile& profile, const SecretString& code,
                                                          bool standard_tls, const std::vector<LanAddress>& lans,
                                                          const DroskLimits& limits) {
    auto link = co_await drosk_connect_timeout(Action{Action::Kind::Join, std::nullopt}, profile,
                                               std::string(kReleaseVersionText), limits.connect);
    if (!link) co_return std::unexpected(std::move(link).error());
    auto reply = co_await with_timeout(drosk_wait_match(*link), limits.match);
    if (!reply) {
        if (is_timeout(reply.error())) co_return fail("Drosk invitation expired");
        co_return std::unexpected(std::move(reply).error());
    }
    // The service's own refusal text goes to the user unchanged.
    if (auto* refused = std::get_if<DroskReply::Refused>(&reply->value)) co_return fail(refused->text);
    auto* matched = std::get_if<Match>(&reply->value);
    if (!matched) co_return fail("Invalid Drosk match");
    Match match = *matched;
    auto sent = co_await write_control_message(*link, flag_json(true));
    if (!sent) co_return std::unexpected(std::move(sent).error());

    // From here the service relays raw bytes on the same TCP connection.
    // The TLS layer is dropped without a word to the service: only the TCP connection moves on.
    asio::ip::tcp::socket relayed = std::move(link->next_layer());
    // Exactly one byte is read. The viewer's TLS handshake can follow directly behind it, and
    // reading more would swallow the start of that handshake.
    std::uint8_t ready = 0;
    auto got = co_await read_exactly(relayed, std::span(&ready, 1));
    if (!got) co_return std::unexpected(std::move(got).error());
    if (ready != 1) co_return fail("Drosk pairing cancelled");

    auto paired = co_await with_timeout(pair_over_drosk(std::move(relayed), code, profile.role == Role::Helper, standard_tls),
                                        limits.pairing);
    if (!paired) {
        if (is_timeout(paired.error())) co_return fail("Pairing timed out");
        // A wrong kind of profile keeps its own message; other pairing errors apart from a timeout
        // turn into the hint about code and TLS mode.
        if (paired.error().message == "A viewer profile cannot share this desktop.") co_return std::unexpected(paired.error());
        co_return std::unexpected(drosk_code_error(paired.error()));
    }
    // Pairing can succeed with an older protocol, so the version is checked separately here. A
    // session that negotiated no protocol at all is refused too.
    if (negotiated_protocol(*paired) != std::optional<std::string>(std::string(kNearbyProtocols[0])))
        co_return fail("Update both devices for Vorn Drosk.");

    DroskPaired out;
    out.permissions = match.permissions;
    out.name = match.name;
    out.session.emplace(std::move(*paired));
    RouteOptions options;
    options.helper = profile.role == Role::Helper;
    options.standard_tls = standard_tls;
    options.attempt_limit = limits.attempt;
    // select_drosk_route works on out.session in place, so after this call it may be the direct
    // session. A timeout fails the whole invitation and does not fall back to the relay.
    auto route = co_await with_timeout(select_drosk_route(out.session, match, lans, options), limits.route);
    if (!route) {
        if (is_timeout(route.error())) co_return fail("Route selection timed out");
        co_return std::unexpected(std::move(route).error());
    }
    out.route = std::move(*route);
    co_return std::move(out);
}

asio::awaitable<Status> drosk_heartbeat(NearbyStream& control, std::chrono::steady_clock::duration read_limit,
                                        std::chrono::steady_clock::duration pause) {
    for (;;) {
        std::uint8_t one = 1;
        auto sent = co_await write_exactly(control, std::span<const std::uint8_t>(&one, 1));
        if (!sent) co_return fail(std::string(kDroskLinkEnded));
        // The captures live in the lambda object and not in the coroutine it starts, so reader has
        // to stay in scope until the await below is over.
        auto reader = [&]() -> asio::awaitable<Result<std::uint8_t>> {
            std::uint8_t b = 0;
            auto got = co_await read_exactly(control, std::span(&b, 1));
            if (!got) co_return std::unexpected(std::move(got).error());
            co_return b;
        };
        auto back = co_await with_timeout(reader(), read_limit);
        if (!back || *back != 1) co_return fail(std::string(kDroskLinkEnded));
        // The pause starts after the answer, so one round lasts the round trip plus the pause.
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(use_nothrow);
    }
}

}  // namespace tarnvex
