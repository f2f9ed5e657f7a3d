// Multicast DNS: the message form, a responder that publishes one service on one interface
// address, and the Nearby announcement built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/src/lan.h"
#include "platform/error.h"

namespace tarnvex {

namespace mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// A name as its labels, without the empty root label; compared ignoring ASCII case.
using Name = std::vector<std::string>;

// "a.b.local." (the final dot optional) to labels; none when a label is empty or longer than 63
// bytes or the whole name longer than 255 bytes on the wire.
std::optional<Name> name_from_text(std::string_view text);
// Labels joined by "." with a final ".".
std::string name_text(const Name& name);
bool same_name(const Name& a, const Name& b);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    // The top bit of the class: the asker wants a unicast answer.
    bool unicast_response = false;
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    // The top bit of the class in a response: the record replaces what caches hold.
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    // PTR and SRV.
    Name target;
    // SRV.
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    // TXT: the character strings.
    std::vector<std::string> txt;
    // A.
    Ipv4 address;
    // The data of any other type, as received.
    std::vector<std::uint8_t> raw;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;
};

// Reads a received packet; anything malformed (bounds, label forms, compression loops, record
// data that does not fit its type) is an error.
Result<Message> parse_message(std::span<const std::uint8_t> packet);
// The wire form, without name compression.
std::vector<std::uint8_t> encode_message(const Message& m);

}  // namespace mdns

// One DNS-SD service instance.
struct MdnsService {
    // The instance label, for example "Win-0123ABCD".
    std::string instance;
    // "_tarnvex._tcp.local."
    std::string service_type;
    // "Win-0123ABCD.local."
    std::string host_name;
    Ipv4 address;
    std::uint16_t port = 0;
    // key=value properties; an empty list publishes one empty string.
    std::vector<std::pair<std::string, std::string>> txt;
};

struct MdnsOptions {
    // Tests use their own port and keep to loopback or their own namespaces.
    std::uint16_t port = 5353;
    Ipv4 group{{224, 0, 0, 251}};
    // Unsolicited announcements after registration, this far apart.
    int announcements = 2;
    std::chrono::milliseconds announce_interval{1000};
    // No record is multicast again sooner than this.
    std::chrono::milliseconds repeat_interval{1000};
};

// Answers queries for the one registered service (PTR of the type; SRV and TXT of the instance;
// A of the host) on one interface address, announces it when registered and says goodbye when it
// goes. It serves on its own thread from registration to destruction.
class MdnsResponder {
public:
    // Opens the socket.
    static Result<std::unique_ptr<MdnsResponder>> start(const MdnsOptions& options = {});
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Joins the group on this interface address only and sends from it; queries from outside its
    // subnet are not answered.
    Status restrict_to(const LanAddress& lan);
    // Publishes the service and starts serving; once only.
    Status register_service(const MdnsService& service);

    // The records of the service, with their normal time to live.
    static std::vector<mdns::Record> service_records(const MdnsService& service);

    struct Impl;

private:
    explicit MdnsResponder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

inline constexpr std::string_view kNearbyServiceType = "_tarnvex._tcp.local.";

// The first 24 lower-case hexadecimal digits of SHA-256("tarnvex-hint-" + viewer id + "-" +
// instance).
std::string nearby_hint(std::string_view viewer_id, std::string_view instance);

// The Nearby service while it is announced; dropping it withdraws the announcement.
class NearbyAnnouncement {
public:
    explicit NearbyAnnouncement(std::unique_ptr<MdnsResponder> responder) : responder_(std::move(responder)) {}

private:
    std::unique_ptr<MdnsResponder> responder_;
};

// Announces the instance at the LAN address and port; a remembered viewer's invitation carries the
// "hint" property.
Result<NearbyAnnouncement> announce_nearby(const LanAddress& lan, std::uint16_t port, std::string_view instance,
                                           const std::optional<std::string>& viewer_id,
                                           const MdnsOptions& options = {});

}  // namespace tarnvex
