// What a running Nearby invitation tells whoever shows it (the console or the invitation
// window), on a channel of four slots, and the permissions a viewer asks for and is given.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/experimental/concurrent_channel.hpp>

#include "common/nearby_async.h"
#include "platform/error.h"

namespace tarnvex {

// The five permission flags of a session; on the wire one byte, bits 0 to 4 in this order.
struct Access {
    bool control = false;
    bool remember = false;
    bool clipboard = false;
    bool files = false;
    bool adaptive = false;
    bool operator==(const Access&) const = default;
};

std::uint8_t access_byte(const Access& a);
// "Unknown Nearby permissions" for a byte above 31.
Result<Access> parse_access(std::uint8_t byte);
// "0x11" style, for condition texts.
std::string access_text(const Access& a);

// One answer to an approval question, given at most once from any thread. Dropping it
// unanswered declines.
class AccessReply {
public:
    struct State;
    AccessReply();
    explicit AccessReply(std::shared_ptr<State> state);
    AccessReply(AccessReply&&) noexcept;
    AccessReply& operator=(AccessReply&&) noexcept;
    AccessReply(const AccessReply&) = delete;
    AccessReply& operator=(const AccessReply&) = delete;
    ~AccessReply();
    void send(const Access& granted);
    // True once nobody waits for the answer any more (the session gave up, or it was sent).
    bool abandoned() const;

private:
    std::shared_ptr<State> state_;
};

// The session's end of a question: the granted access, or none when the reply was dropped.
class AccessAnswer {
public:
    AccessAnswer();
    explicit AccessAnswer(std::shared_ptr<AccessReply::State> state);
    asio::awaitable<std::optional<Access>> wait();

private:
    std::shared_ptr<AccessReply::State> state_;
};

// A question and the answer it waits for, bound to the session's runtime.
std::pair<AccessReply, AccessAnswer> make_access_question(asio::any_io_executor executor);

namespace nearby_event {
struct Invitation {
    std::string instance;
    asio::ip::address_v4 address;
    std::uint16_t port = 0;
    std::optional<std::string> code;
};
struct RelayStatus {
    std::string text;
};
struct Question {
    AccessReply reply;
    asio::ip::address_v4 address;
    Access requested;
    bool remembered = false;  // for the words "Remembered viewer"
};
struct Connected {
    Access granted;
    asio::ip::address_v4 address;
};
}  // namespace nearby_event

using NearbyEvent = std::variant<nearby_event::Invitation, nearby_event::RelayStatus, nearby_event::Question,
                                 nearby_event::Connected>;

inline constexpr std::size_t kNearbyEventSlots = 4;
inline constexpr std::string_view kWindowClosedText = "Window closed";

// Safe to receive from another thread; the receiving side closes it when it goes away.
using NearbyEventChannel = asio::experimental::concurrent_channel<void(std::error_code, NearbyEvent)>;
std::shared_ptr<NearbyEventChannel> make_nearby_event_channel(asio::any_io_executor executor);

// Waits for a free slot; "Window closed" when the receiving side has closed the channel.
asio::awaitable<Status> send_nearby_event(NearbyEventChannel& channel, NearbyEvent event);

}  // namespace tarnvex
