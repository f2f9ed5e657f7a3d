/*
 * Runs the host pairing against a test viewer over a loopback connection and checks how far each
 * side got. The helper attempt() starts host_side and viewer_side as coroutines on one event loop,
 * runs it until both finish, and returns an Attempt holding both results. The tests then compare
 * the host's error text with the viewer's record of the share (pb) and confirmation (cb) it
 * received, which shows at which step the host stopped. A case where both sides succeed leaves two
 * live streams that can be used for more traffic on the same loop.
 */
#include "common/nearby_pairing.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/nearby_records.h"
#include "tests/support/nearby_loopback.h"

namespace tarnvex {
namespace {

using test::Loopback;

const std::string kCode = "31415926";
// 64 lower-case hexadecimal digits, with letters among them so that upper-casing gives a different
// text.
const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One connection attempt: the host pairing with its password, the viewer with its own.
struct Attempt {
    // Declared first, so it is destroyed last and outlives the two streams below.
    std::unique_ptr<Loopback> loop = std::make_unique<Loopback>();
    // Empty until host_side ends, which keeps a coroutine that never finished apart from one that
    // failed.
    std::optional<Result<NearbyStream>> host;
    std::optional<Result<NearbyStream>> viewer;  // after the TLS handshake
    ViewerPairing pairing;
};

asio::awaitable<void> host_side(Loopback* loop, bool standard_tls, std::string password, Attempt* out) {
    auto config = nearby_tls_config(standard_tls);
    if (!config) {
        out->host.emplace(std::unexpected(config.error()));
        co_return;
    }
    out->host.emplace(co_await test::accept_and_pair(loop->acceptor(), *config, std::move(password)));
}

asio::awaitable<void> viewer_side(asio::ip::tcp::endpoint ep, ViewerOptions options, std::string password,
                                  bool malformed_share, Attempt* out) {
    out->viewer.emplace(co_await viewer_connect(ep, std::move(options)));
    // Without a connection the pairing keeps its initial values, so tests can still read
    // received_pb after a failed handshake.
    if (!*out->viewer) co_return;
    NearbyStream& stream = **out->viewer;
    if (malformed_share) {
        // A compressed point where the uncompressed one belongs.
        std::vector<std::uint8_t> share(kSpake2ShareSize, 0x11);
        share[0] = 0x02;
        (void)co_await write_exactly(stream, share);
        std::vector<std::uint8_t> pb(kSpake2ShareSize);
        // The read succeeds only if the host answered the bad share with its own; a dropped
        // connection leaves the flag false.
        out->pairing.received_pb = static_cast<bool>(co_await read_exactly(stream, pb));
        co_return;
    }
    out->pairing = co_await viewer_pair(stream, SecretString(std::move(password)));
}

std::unique_ptr<Attempt> attempt(bool standard_tls, const std::string& host_password, ViewerOptions options,
                                 const std::string& viewer_password, bool malformed_share = false) {
    // Kept on the heap because both coroutines write through a raw pointer to it, and its address
    // must not change when it is returned.
    auto a = std::make_unique<Attempt>();
    a->loop->spawn(host_side(a->loop.get(), standard_tls, host_password, a.get()));
    a->loop->spawn(viewer_side(a->loop->endpoint(), std::move(options), viewer_password, malformed_share, a.get()));
    a->loop->run();
    // An io_context that has run out of work stays stopped; without the restart, a later run() on
    // this loop, as after exchange(), would return at once.
    a->loop->io().restart();
    EXPECT_TRUE(a->host && a->viewer);
    return a;
}

ViewerOptions with_groups(const char* groups) {
    ViewerOptions o;
    o.groups = groups;
    return o;
}

ViewerOptions with_protocols(std::vector<std::string> protocols) {
    ViewerOptions o;
    o.protocols = std::move(protocols);
    return o;
}

// One coroutine serves both ends in turn: the send completes before the read starts, which works
// because a record of three bytes fits in the socket buffers.
asio::awaitable<void> exchange(NearbyStream* from, NearbyStream* to, Result<NearbyRecord>* got) {
    std::vector<std::uint8_t> data = {1, 2, 3};
    auto sent = co_await send_record(*from, 'K', data);
    if (!sent) {
        *got = std::unexpected(sent.error());
        co_return;
    }
    *got = co_await read_record(*to);
}

TEST(NearbyPairing, RightCodePairsBothSidesOverAUsableStream) {
    for (bool standard_tls : {false, true}) {
        SCOPED_TRACE(standard_tls ? "standard" : "hybrid");
        // The viewer offers a single group, so a finished handshake proves that the host accepted
        // exactly that one.
        auto a = attempt(standard_tls, kCode, with_groups(standard_tls ? "X25519" : "X25519MLKEM768"), kCode);
        ASSERT_TRUE(*a->host) << flatten(a->host->error());
        ASSERT_TRUE(*a->viewer);
        EXPECT_TRUE(a->pairing.status) << flatten(a->pairing.status.error());
        EXPECT_TRUE(a->pairing.received_pb);
        EXPECT_TRUE(a->pairing.received_cb);
        EXPECT_EQ(protocol_generation(**a->host), 5);

        // Starts as an error, so an exchange that never ran fails the assertion below.
        Result<NearbyRecord> got = std::unexpected(make_error("not run"));
        a->loop->spawn(exchange(&**a->host, &**a->viewer, &got));
        a->loop->run();
        ASSERT_TRUE(got) << flatten(got.error());
        EXPECT_EQ(got->kind, 'K');
    }
}

TEST(NearbyPairing, WrongCodeGetsPbButNeverCb) {
    // The codes differ in the last digit only. The host can't notice before the viewer's
    // confirmation arrives, and by then its share is already out.
    auto a = attempt(false, kCode, ViewerOptions{}, "31415927");
    ASSERT_FALSE(*a->host);
    EXPECT_EQ(a->host->error().message, "SPAKE2 confirmation failed");
    EXPECT_TRUE(a->pairing.received_pb);
    EXPECT_FALSE(a->pairing.received_cb);
    EXPECT_FALSE(a->pairing.status);
}

TEST(NearbyPairing, AViewerWithoutTheConfiguredGroupFailsInTheHandshake) {
    struct Case {
        bool standard_tls;
        // Each case crosses the groups: the viewer offers just the one that the host's
        // configuration leaves out.
        const char* viewer_groups;
    } cases[] = {{false, "X25519"}, {true, "X25519MLKEM768"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer_groups);
        auto a = attempt(c.standard_tls, kCode, with_groups(c.viewer_groups), kCode);
        ASSERT_FALSE(*a->host);
        EXPECT_EQ(a->host->error().message, "TLS handshake failed");
        EXPECT_FALSE(*a->viewer);
        EXPECT_FALSE(a->pairing.received_pb);
    }
}

TEST(NearbyPairing, MalformedPasswordsFailBeforeAnyPairingByte) {
    // In order: a letter among 8 characters, 7 digits, 9 digits, nothing, a space, and 64
    // characters ending in a non-hexadecimal g. The odd lengths reach the format check only
    // because the default viewer options give an extended stream; otherwise the resume error would
    // come first.
    for (const char* password : {"3141592a", "3141592", "314159265", "", "3141 926",
                                 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefg"}) {
        SCOPED_TRACE(password);
        auto a = attempt(false, password, ViewerOptions{}, kCode);
        ASSERT_FALSE(*a->host);
        EXPECT_EQ(a->host->error().message, "Expected eight digits");
        EXPECT_FALSE(a->pairing.received_pb);
    }
}

TEST(NearbyPairing, SavedSecretsAreTakenAsWritten) {
    std::string upper = kSecret;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string host;
        std::string viewer;
        // The last case spells the same hexadecimal value in two cases and must fail, since the
        // scalar comes from the characters and not from decoded bytes.
        bool pairs;
    } cases[] = {{kSecret, kSecret, true}, {upper, upper, true}, {upper, kSecret, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.viewer);
        auto a = attempt(false, c.host, ViewerOptions{}, c.viewer);
        EXPECT_EQ(static_cast<bool>(*a->host), c.pairs);
        EXPECT_EQ(a->pairing.received_cb, c.pairs);
    }
}

TEST(NearbyPairing, GenerationOnePairsWithACodeButCannotResume) {
    auto a = attempt(false, kCode, with_protocols({}), kCode);
    ASSERT_TRUE(*a->host) << flatten(a->host->error());
    EXPECT_EQ(protocol_generation(**a->host), 1);
    EXPECT_TRUE(a->pairing.received_cb);

    // Both sides hold the same secret, so the refusal comes from its length on a stream that isn't
    // extended, not from a mismatch.
    auto b = attempt(false, kSecret, with_protocols({}), kSecret);
    ASSERT_FALSE(*b->host);
    EXPECT_EQ(b->host->error().message, "Update both Macs to resume a pairing");
    EXPECT_FALSE(b->pairing.received_pb);
}

TEST(NearbyPairing, AMalformedShareEndsTheAttemptBeforePb) {
    // The host's finish() rejects the share before the host writes its own, so the viewer's read
    // ends without data.
    auto a = attempt(false, kCode, ViewerOptions{}, kCode, true);
    ASSERT_FALSE(*a->host);
    EXPECT_EQ(a->host->error().message, "Invalid SPAKE2 share");
    EXPECT_FALSE(a->pairing.received_pb);
}

TEST(NearbyPairing, EachAttemptHasItsOwnShareAndBinding) {
    auto a = attempt(false, kCode, ViewerOptions{}, kCode);
    auto b = attempt(false, kCode, ViewerOptions{}, kCode);
    ASSERT_TRUE(*a->host && *b->host);
    // Both attempts use the same code, so equal shares would mean that nothing fresh went into
    // them.
    EXPECT_NE(a->pairing.pb, b->pairing.pb);
    auto ba = export_channel_binding(**a->viewer);
    auto bb = export_channel_binding(**b->viewer);
    ASSERT_TRUE(ba && bb);
    EXPECT_FALSE(std::equal(ba->span().begin(), ba->span().end(), bb->span().begin()));
    // Unlike the bindings compared above, these keys come from the two ends of one connection and
    // must match.
    auto ha = export_resume_key(**a->host);
    auto va = export_resume_key(**a->viewer);
    ASSERT_TRUE(ha && va);
    EXPECT_TRUE(std::equal(ha->span().begin(), ha->span().end(), va->span().begin()));
}

}  // namespace
}  // namespace tarnvex
