// Messages of the relay service's control link: the greeting, the service's replies, the route
// offers and yes/no flags that both ends exchange, and the length-prefixed frame they travel in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_strict.h"
#include "common/nearby_async.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

enum class Role : std::uint8_t { Viewer = 0, Helper = 1 };
// "viewer" or "helper".
std::string_view role_name(Role role);
// The lower-case text, or the one-key object form with a null value.
Result<Role> role_from_json(const json::Value& v);

// An IPv4 address and port, as "a.b.c.d:port" on the wire.
struct Ipv4SocketAddress {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
    bool operator==(const Ipv4SocketAddress&) const = default;
};
std::optional<Ipv4SocketAddress> parse_ipv4_socket_address(std::string_view text);
std::string format_ipv4_socket_address(const Ipv4SocketAddress& a);

struct DroskMetrics {
    std::optional<std::uint8_t> cpu;
    std::optional<std::uint8_t> gpu;
    std::optional<std::uint64_t> memory_used;
    std::optional<std::uint64_t> memory_total;
    std::optional<std::uint64_t> free;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> rx;
    std::optional<std::uint64_t> tx;
};

struct Action {
    enum class Kind { Join, Report, Update };
    Kind kind = Kind::Join;
    std::optional<DroskMetrics> metrics;  // Report only
};

struct Hello {
    SecretString key;
    Role role = Role::Helper;
    std::string release;
    Action action;
};

struct Match {
    std::string name;
    Ipv4SocketAddress peer;
    Ipv4SocketAddress external;
    std::uint8_t permissions = 0;
    bool direct = false;
};

struct InstallerOffer {
    std::string version;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct DroskReply {
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct Refused {
        std::string text;
    };
    std::variant<Waiting, Match, Ok, Refused, InstallerOffer> value;
};

struct Offer {
    std::optional<Ipv4SocketAddress> listener;
    Ipv4SocketAddress external;
    bool direct = false;
};

inline constexpr std::size_t kMaxControlMessage = 16384;

// Compact JSON of each message; the greeting's text lives in a wiping buffer.
SecretBytes hello_json(const Hello& hello);
SecretBytes offer_json(const Offer& offer);
SecretBytes flag_json(bool flag);
std::string metrics_json(const std::optional<DroskMetrics>& metrics);

Result<DroskReply> parse_drosk_reply(std::string_view json_text);
Result<Offer> parse_offer(std::string_view json_text);
Result<bool> parse_flag(std::string_view json_text);

// Frames serialized bytes and sends them; the buffer is wiped on every way out.
template <class Stream>
asio::awaitable<Status> write_control_message(Stream& stream, SecretBytes json) {
    if (json.size() > kMaxControlMessage) co_return fail("Control message too large");
    SecretBytes frame;
    frame.reserve(json.size() + 4);
    std::uint32_t n = static_cast<std::uint32_t>(json.size());
    std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.append(header);
    frame.append(json.span());
    json.wipe();
    co_return co_await write_exactly(stream, frame.span());
}

// Reads one frame: four length bytes, then 1 to 16384 bytes of JSON into a wiping buffer.
template <class Stream>
asio::awaitable<Result<SecretBytes>> read_control_frame(Stream& stream) {
    std::uint8_t header[4];
    auto got = co_await read_exactly(stream, std::span<std::uint8_t>(header));
    if (!got) co_return std::unexpected(std::move(got).error());
    std::uint32_t n = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                      std::uint32_t(header[2]) << 8 | header[3];
    if (n == 0 || n > kMaxControlMessage) co_return fail("Invalid control message length");
    SecretBytes body(n);
    got = co_await read_exactly(stream, body.span());
    if (!got) co_return std::unexpected(std::move(got).error());
    co_return std::move(body);
}

// One frame read and parsed with the given parser; any parse failure is "Invalid Drosk response".
template <class Stream, class Parse>
auto read_control_message(Stream& stream, Parse parse)
    -> asio::awaitable<decltype(parse(std::string_view()))> {
    auto body = co_await read_control_frame(stream);
    if (!body) co_return std::unexpected(std::move(body).error());
    auto value = parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!value) co_return fail("Invalid Drosk response");
    co_return std::move(value);
}

}  // namespace tarnvex
