#include "host/src/drosk_invite.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/nearby_viewer.h"
#include "tests/support/fake_relay.h"
#include "tests/support/nearby_loopback.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

TEST(DroskInvite, InputChecks) {
    Profile helper;
    helper.role = Role::Helper;
    Profile viewer;
    viewer.role = Role::Viewer;
    EXPECT_EQ(check_drosk_invite(std::nullopt, "12345678").error().message, "Select a Helper profile");
    EXPECT_EQ(check_drosk_invite(viewer, "12345678").error().message, "Select a Helper profile");
    // Covers both kinds of cleaning at once: a space and a tab in front, a plain space inside and
    // the three-byte U+3000 at the end.
    EXPECT_EQ(check_drosk_invite(helper, " \t1234 5678\xE3\x80\x80").value().code.view(), "12345678");
    // The fourth entry has eight characters that look like digits, but they are full-width ones of
    // three bytes each, 24 bytes in all.
    for (const char* bad : {"1234-5678", "1234567", "123456789", "１２３４５６７８", ""})
        EXPECT_EQ(check_drosk_invite(helper, bad).error().message, "Enter eight digits.") << bad;
}

TEST(DroskInvite, PublicAddresses) {
    struct Case {
        std::uint8_t a, b, c, d;
        bool want;
    } cases[] = {
        {11, 0, 0, 1, true},       {100, 63, 255, 255, true}, {100, 64, 0, 1, false},  {172, 32, 0, 1, true},
        {192, 0, 1, 1, true},      {198, 20, 0, 1, true},     {223, 255, 255, 255, true}, {224, 0, 0, 1, false},
        {0, 1, 2, 3, false},       {10, 1, 1, 1, false},      {127, 0, 0, 1, false},   {169, 254, 3, 4, false},
        {172, 16, 0, 1, false},    {172, 31, 255, 255, false}, {192, 0, 0, 9, false},  {192, 0, 2, 1, false},
        {192, 168, 5, 5, false},   {198, 18, 0, 1, false},    {198, 19, 255, 1, false}, {198, 51, 100, 7, false},
        {203, 0, 113, 9, false},   {8, 8, 8, 8, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_public_ipv4(Ipv4{{c.a, c.b, c.c, c.d}}), c.want)
            << int(c.a) << "." << int(c.b) << "." << int(c.c) << "." << int(c.d);
}

// What the stand-in service and viewer do in one run.
struct Script {
    std::string reply = "{\"Matched\":{\"name\":\"Ann's Mac\",\"peer\":\"127.0.0.1:40000\",\"external\":\"127.0.0.1:40001\","
                        "\"permissions\":5,\"direct\":false}}";
    // Keeps the connection open without a further word after the reply, so that the host runs into
    // its match limit.
    bool stall_after_reply = false;
    // Any value but 1 makes the host give up before pairing.
    std::uint8_t ready = 1;
    // Equals the code that run_invitation gives the host; a test changes it to make pairing fail.
    std::string code = "13572468";
    std::vector<std::string> protocols = {"tarnvex-nearby/5"};
    bool viewer_direct = true;
};

// The relay service and, behind it, the viewer: greets, matches, then relays nothing but plays
// the viewer itself on the same connection.
asio::awaitable<void> relay_and_viewer(asio::ip::tcp::acceptor& acceptor, const test::TestCertificate& cert,
                                       const Script& script, std::string& host_offer) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.cert());
    SSL_CTX_use_PrivateKey(ctx, cert.key());
    auto config = std::make_shared<const TlsConfig>(ctx);
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    auto tls = make_tls_stream(std::move(socket), *config);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hec) co_return;
    auto hello = co_await read_control_frame(*tls);
    if (!hello) co_return;
    co_await write_exactly(*tls, test::control_frame(script.reply));
    // The read waits for a byte that the host does not send in this case. Returning at once would
    // close the connection, and the host would report that instead of an expired invitation.
    if (script.stall_after_reply) {
        std::uint8_t b;
        co_await read_exactly(*tls, std::span(&b, 1));
        co_return;
    }
    auto accepted = co_await read_control_message(*tls, parse_flag);
    if (!accepted || !*accepted) co_return;
    // Both sides leave the service's TLS at the same point, right after the accepting flag. The
    // ready byte already travels on plain TCP.
    asio::ip::tcp::socket raw = std::move(tls->next_layer());
    co_await write_exactly(raw, std::span<const std::uint8_t>(&script.ready, 1));
    if (script.ready != 1) co_return;
    // From here the function is the viewer, which is the TLS client, while the host is the server
    // on the connection it opened itself.
    ViewerOptions options;
    options.protocols = script.protocols;
    auto vconfig = viewer_tls_config(options);
    auto stream = co_await viewer_handshake(std::move(raw), *vconfig);
    if (!stream) co_return;
    auto paired = co_await viewer_pair(*stream, SecretString(script.code));
    if (!paired.status) co_return;
    // The viewer's half of route selection: offers, then false for every candidate.
    auto theirs = co_await read_control_frame(*stream);
    if (!theirs) co_return;
    host_offer.assign(reinterpret_cast<const char*>(theirs->data()), theirs->size());
    Offer mine{std::nullopt, Ipv4SocketAddress{0x7F000001, 40000}, script.viewer_direct};
    co_await write_control_message(*stream, offer_json(mine));
    auto host_offer_parsed = parse_offer(host_offer);
    // The same condition on which the host returns early, so neither side waits for flags.
    if (!script.viewer_direct || !host_offer_parsed || !host_offer_parsed->direct) co_return;
    for (int i = 0; i < 3; ++i) {
        // The host writes its flag first, so the viewer reads before it answers.
        auto flag = co_await read_control_message(*stream, parse_flag);
        if (!flag) co_return;
        co_await write_control_message(*stream, flag_json(false));
    }
    std::uint8_t b;
    // Holds the relayed session open until the host closes it.
    co_await read_exactly(*stream, std::span(&b, 1));
}

struct Run {
    std::string outcome;
    std::string host_offer;
    std::optional<DroskPaired> paired;
};

Run run_invitation(const Script& script) {
    test::TestCertificate cert;
    test::Loopback net;
    Profile profile;
    profile.version = 1;
    profile.address = "127.0.0.1:" + std::to_string(net.endpoint().port());
    profile.certificate = cert.der();
    profile.role = Role::Helper;
    profile.name = "Office PC";
    profile.key = SecretString(std::string(64, 'd'));
    SecretString code(std::string("13572468"));
    // With no LAN interfaces the host never opens a listener, whatever the match allows.
    std::vector<LanAddress> lans;
    DroskLimits limits;
    // Shortened from 125 s so that the stalled case ends quickly.
    limits.match = 500ms;
    limits.attempt = 200ms;
    Run run;
    auto host = [&]() -> asio::awaitable<void> {
        auto r = co_await run_drosk_invitation(profile, code, false, lans, limits);
        if (r) {
            run.outcome = r->route.label;
            run.paired.emplace(std::move(*r));
            // The stand-in viewer waits for the end of the session.
            std::error_code ignored;
            run.paired->session->lowest_layer().close(ignored);
        } else {
            run.outcome = r.error().message;
        }
        // Lets a pending accept finish with an error if the host failed before it connected;
        // otherwise the io context would keep running until its time is up.
        net.acceptor().close();
    };
    auto relay = [&]() -> asio::awaitable<void> { co_await relay_and_viewer(net.acceptor(), cert, script, run.host_offer); };
    net.spawn(host());
    net.spawn(relay());
    // Returns sooner once no work is left. A run that hangs leaves the outcome empty, so the
    // comparisons in the tests fail.
    net.io().run_for(20s);
    return run;
}

TEST(DroskInvite, PairsOverTheRelayAndStaysOnItWithoutDirectRoutes) {
    TX_SKIP_UNDER_WINE("the relayed sequence stalls now and then under Wine; the Linux run covers it");
    Script script;
    auto run = run_invitation(script);
    ASSERT_EQ(run.outcome, "Drosk relay");
    EXPECT_EQ(run.paired->name, "Ann's Mac");
    EXPECT_EQ(run.paired->permissions, 5);
    EXPECT_FALSE(run.paired->route.control);
    // A match without direct routes opens no listener and offers none.
    EXPECT_EQ(run.host_offer, "{\"listener\":null,\"external\":\"127.0.0.1:40001\",\"direct\":false}");

    // Direct routes allowed on both sides, but none works from loopback: every candidate is
    // answered false and the session stays on the relay.
    script.reply = "{\"Matched\":{\"name\":\"m\",\"peer\":\"127.0.0.1:40000\",\"external\":\"127.0.0.1:40001\","
                   "\"permissions\":0,\"direct\":true}}";
    auto direct = run_invitation(script);
    EXPECT_EQ(direct.outcome, "Drosk relay");
    // Candidates 0 and 1 fail for want of a viewer listener, and candidate 2 because peer and
    // external share the address 127.0.0.1. The host still announces direct as true, since that
    // field only repeats the match.
    EXPECT_EQ(direct.host_offer, "{\"listener\":null,\"external\":\"127.0.0.1:40001\",\"direct\":true}");
}

TEST(DroskInvite, FailuresOfTheSequence) {
    TX_SKIP_UNDER_WINE("the relayed sequence stalls now and then under Wine; the Linux run covers it");
    struct Case {
        Script script;
        std::string want;
    };
    std::vector<Case> cases;
    Script s;
    // Each case departs from the default script at one later or earlier step, and the expected
    // text shows where the host stopped.
    s.ready = 2;
    cases.push_back({s, "Drosk pairing cancelled"});
    s = Script();
    // Differs from the host's code in the last digit only.
    s.code = "13572469";
    cases.push_back({s, "Check the Drosk code and TLS mode on both devices."});
    s = Script();
    // The pairing itself goes through with this older protocol; the host turns it down afterwards.
    s.protocols = {"tarnvex-nearby/4"};
    cases.push_back({s, "Update both devices for Vorn Drosk."});
    s = Script();
    s.reply = "{\"Error\":\"That viewer left.\"}";
    cases.push_back({s, "That viewer left."});
    // A valid reply that is neither a refusal nor a match. The script is not reset here because
    // the host stops at the reply and uses nothing after it.
    s.reply = "\"Ok\"";
    cases.push_back({s, "Invalid Drosk match"});
    s.reply = "\"Waiting\"";
    s.stall_after_reply = true;
    cases.push_back({s, "Drosk invitation expired"});
    for (const auto& c : cases) EXPECT_EQ(run_invitation(c.script).outcome, c.want) << c.want;
}

// The TLS roles are the reverse of an invitation, with the heartbeat on the client side; the
// heartbeat only needs a stream and does not care.
TEST(DroskInvite, HeartbeatEndsOnAWrongByte) {
    test::Loopback net;
    std::string outcome;
    auto host = [&]() -> asio::awaitable<void> {
        auto config = viewer_tls_config(ViewerOptions());
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(net.endpoint(), use_nothrow);
        auto stream = co_await viewer_handshake(std::move(s), *config);
        if (!stream) co_return;
        auto r = co_await drosk_heartbeat(*stream, 2s, 50ms);
        outcome = r ? "ok" : r.error().message;
    };
    auto peer = [&]() -> asio::awaitable<void> {
        auto config = nearby_tls_config(false);
        auto stream = co_await test::accept_tls(net.acceptor(), *config);
        if (!stream) co_return;
        // Two correct answers show that the heartbeat keeps going, then 7 must end it in the third
        // round.
        for (std::uint8_t answer : {1, 1, 7}) {
            std::uint8_t b = 0;
            if (!co_await read_exactly(*stream, std::span(&b, 1)) || b != 1) co_return;
            co_await write_exactly(*stream, std::span<const std::uint8_t>(&answer, 1));
        }
        std::uint8_t b;
        // Keeps the stream open after the wrong byte, so that the byte and not a closed connection
        // ends the heartbeat.
        co_await read_exactly(*stream, std::span(&b, 1));
    };
    net.spawn(host());
    net.spawn(peer());
    net.io().run_for(10s);
    // The outcome stays empty if a handshake fails or the heartbeat never ends, so this also
    // proves that the loop was reached and left.
    EXPECT_EQ(outcome, "Vorn Drosk link ended.");
}

}  // namespace
}  // namespace tarnvex
