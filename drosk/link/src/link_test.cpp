/*
 * Runs the link code against a fake relay on the loopback address and checks both the returned
 * message and the greetings the relay received. Each test builds a profile in memory, drives one
 * coroutine at a time to its end with run, and compares the outcome. The failure cases stop the
 * connection at successive stages: certificate, address, connect, handshake and reply.
 */
#include "drosk/link/src/link.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "common/helpers.h"
#include "tests/support/fake_relay.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

using test::control_frame;
using test::FakeRelay;
using TestCert = test::TestCertificate;

// Builds the profile directly, bypassing the file loader and its checks, so a test can pass a
// certificate or address of its choice.
Profile test_profile(const std::vector<std::uint8_t>& cert, std::string address) {
    Profile p;
    p.version = 1;
    p.address = std::move(address);
    p.certificate = cert;
    p.role = Role::Helper;
    p.name = "Office PC";
    p.key = SecretString(std::string(64, 'c'));
    return p;
}

// Drives one operation on the calling thread. run_for returns as soon as the work is done, so 15 s
// is a ceiling and not a delay. The optional lets T lack a default constructor.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    io.run_for(15s);
    return std::move(*out);
}

std::string message(const Status& s) { return s ? "<ok>" : s.error().message; }

TEST(DroskLink, RequestSendsTheGreetingAndReadsTheReply) {
    TestCert cert("drosk.invalid");
    // The two similar errors come from different places. "Waiting" parses and is turned down by
    // drosk_request as "Invalid Drosk reply"; a bare "Matched" or an unknown word already fails in
    // parsing as "Invalid Drosk response".
    struct Case {
        std::string reply;
        std::string want;
    } cases[] = {
        {"\"Ok\"", "<ok>"},
        {"{\"Ok\":null}", "<ok>"},
        {"\"Waiting\"", "Invalid Drosk reply"},
        {"{\"Error\":\"Device is not enrolled.\"}", "Device is not enrolled."},
        {"\"Matched\"", "Invalid Drosk response"},
        {"\"Bogus\"", "Invalid Drosk response"},
    };
    // A new relay for each case keeps its greeting count at exactly one.
    for (const auto& c : cases) {
        asio::io_context io;
        FakeRelay relay(cert, control_frame(c.reply));
        Profile p = test_profile(cert.der(), "127.0.0.1:" + std::to_string(relay.port()));
        Action report{Action::Kind::Report, std::nullopt};
        auto result = run(io, drosk_request(p, report, 10s, 6s));
        EXPECT_EQ(message(result), c.want) << c.reply;
        ASSERT_EQ(relay.greetings().size(), 1u);
        // Pins the exact text on the wire, including field order and release, so a version bump
        // has to change this string too.
        EXPECT_EQ(relay.greetings()[0], "{\"version\":1,\"key\":\"" + std::string(64, 'c') +
                                   "\",\"role\":\"helper\",\"release\":\"0.18.2\",\"action\":{\"Report\":null}}");
    }
}

TEST(DroskLink, ServiceMustProveThePinnedCertificate) {
    // Both certificates carry the same name, so the name check cannot explain the refusal; only
    // the pinned anchor differs.
    TestCert pinned("drosk.invalid"), other("drosk.invalid");
    asio::io_context io;
    FakeRelay relay(other, control_frame("\"Ok\""));
    Profile p = test_profile(pinned.der(), "127.0.0.1:" + std::to_string(relay.port()));
    auto result = run(io, drosk_request(p, Action{}, 10s, 6s));
    EXPECT_EQ(message(result), "Cannot verify Vorn Drosk. Check the profile.");
    // No greeting arrived, which shows that the device key is not sent to a peer that fails
    // verification.
    EXPECT_TRUE(relay.greetings().empty());
}

TEST(DroskLink, AddressAndCertificateFailures) {
    TestCert cert("drosk.invalid");
    asio::io_context io;
    EXPECT_EQ(message(run(io, drosk_request(test_profile(cert.der(), "127.0.0.1:0"), Action{}, 10s, 6s))),
              "No IPv4 address for Vorn Drosk");
    // A context that ran out of work stays stopped, and the next run would return at once without
    // this.
    io.restart();
    // Splits into host "::1" and port "443", which resolves to an IPv6 address only.
    EXPECT_EQ(message(run(io, drosk_request(test_profile(cert.der(), "::1:443"), Action{}, 10s, 6s))),
              "No IPv4 address for Vorn Drosk");
    io.restart();
    // Three bytes that are no DER certificate fail in drosk_tls_config, before any network use.
    auto bad_cert = run(io, drosk_request(test_profile({1, 2, 3}, "127.0.0.1:1"), Action{}, 10s, 6s));
    EXPECT_FALSE(bad_cert);
    // A port with nothing listening.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 let the system pick a free port; closing the acceptor leaves that number
    // with no listener.
    auto closed_port = probe.local_endpoint().port();
    probe.close();
    io.restart();
    auto refused = run(io, drosk_request(test_profile(cert.der(), "127.0.0.1:" + std::to_string(closed_port)),
                                         Action{}, 10s, 6s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cannot reach Vorn Drosk");
    // The message is the added context, and the socket error is kept as its one cause.
    EXPECT_EQ(refused.error().causes.size(), 1u);
}

TEST(DroskLink, SilentServiceTimesOut) {
    TestCert cert("drosk.invalid");
    asio::io_context io;
    // Accepts TCP but never answers the handshake.
    asio::ip::tcp::acceptor quiet(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Profile p = test_profile(cert.der(), "127.0.0.1:" + std::to_string(quiet.local_endpoint().port()));
    // The system completes the TCP connect from the listen backlog, so the wait happens in the
    // handshake and the 300 ms connect limit ends it, not the 6 s reply limit.
    auto result = run(io, drosk_request(p, Action{}, 300ms, 6s));
    EXPECT_EQ(message(result), "Vorn Drosk timed out");
}

TEST(DroskLink, WaitMatchReadsPastWaiting) {
    TestCert cert("drosk.invalid");
    asio::io_context io;
    // Both frames go into one answer, so the second read must start exactly where the first frame
    // ended.
    auto answer = control_frame("\"Waiting\"");
    auto matched = control_frame(
        "{\"Matched\":{\"name\":\"Mac\",\"peer\":\"192.0.2.7:4000\",\"external\":\"198.51.100.2:5000\","
        "\"permissions\":3,\"direct\":true,\"later\":1}}");
    answer.insert(answer.end(), matched.begin(), matched.end());
    FakeRelay relay(cert, answer);
    Profile p = test_profile(cert.der(), "127.0.0.1:" + std::to_string(relay.port()));
    // The closure is a temporary that lives until run returns, so the references it captured stay
    // valid while the coroutine is suspended.
    auto result = run(io, [&]() -> asio::awaitable<Result<DroskReply>> {
        auto link = co_await drosk_connect_timeout(Action{}, p, "0.18.2", 10s);
        if (!link) co_return std::unexpected(link.error());
        co_return co_await drosk_wait_match(*link);
    }());
    ASSERT_TRUE(result) << result.error().message;
    auto* m = std::get_if<Match>(&result->value);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, "Mac");
    EXPECT_EQ(format_ipv4_socket_address(m->peer), "192.0.2.7:4000");
    EXPECT_EQ(m->permissions, 3);
    EXPECT_TRUE(m->direct);
    ASSERT_EQ(relay.greetings().size(), 1u);
    // A default Action is written as the bare word "Join", unlike Report, which takes the object
    // form.
    EXPECT_TRUE(relay.greetings()[0].ends_with(",\"action\":\"Join\"}")) << relay.greetings()[0];
}

}  // namespace
}  // namespace tarnvex
