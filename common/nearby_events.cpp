/*
 * Converts permission flags to and from their wire byte and carries questions and events between a
 * session and whoever shows it. A question is one shared state with two ends: the reply settles it
 * once, and the answer's coroutine receives the outcome from a channel. Events use a separate
 * bounded channel whose sender waits for a free slot.
 */
#include "common/nearby_events.h"

#include <cstdio>

namespace tarnvex {

// Control and adaptive together give 0x01 | 0x10 = 0x11, or 17.
std::uint8_t access_byte(const Access& a) {
    return static_cast<std::uint8_t>((a.control ? 0x01 : 0) | (a.remember ? 0x02 : 0) | (a.clipboard ? 0x04 : 0) |
                                     (a.files ? 0x08 : 0) | (a.adaptive ? 0x10 : 0));
}

Result<Access> parse_access(std::uint8_t byte) {
    // 31 is 0x1f, all five flags set. A higher byte carries an unknown bit and is refused rather
    // than trimmed.
    if (byte > 31) return fail("Unknown Nearby permissions");
    Access a;
    a.control = byte & 0x01;
    a.remember = byte & 0x02;
    a.clipboard = byte & 0x04;
    a.files = byte & 0x08;
    a.adaptive = byte & 0x10;
    return a;
}

std::string access_text(const Access& a) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", access_byte(a));
    return text;
}

struct AccessReply::State {
    // The single slot lets settle leave the outcome before anyone waits for it.
    explicit State(asio::any_io_executor ex) : done(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, bool, Access)> done;
    std::mutex mutex;
    bool settled = false;

    void settle(bool answered, const Access& a) {
        {
            // The first caller wins. A later one returns here, so the channel gets one outcome at
            // most.
            std::lock_guard lock(mutex);
            if (settled) return;
            settled = true;
        }
        done.try_send(std::error_code{}, answered, a);
    }
};

AccessReply::AccessReply() = default;
AccessReply::AccessReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
AccessReply::AccessReply(AccessReply&& o) noexcept : state_(std::move(o.state_)) {}
AccessReply& AccessReply::operator=(AccessReply&& o) noexcept {
    if (this != &o) {
        // Overwriting an unanswered reply declines its question; otherwise the waiting session
        // would get no outcome from it.
        if (state_) state_->settle(false, {});
        state_ = std::move(o.state_);
    }
    return *this;
}
AccessReply::~AccessReply() {
    if (state_) state_->settle(false, {});
}
void AccessReply::send(const Access& granted) {
    if (!state_) return;
    state_->settle(true, granted);
    // Without the state, a second send does nothing and the destructor no longer declines.
    state_.reset();
}

// A reply cannot be copied, so a count of 1 means that the answer's end is gone.
bool AccessReply::abandoned() const { return !state_ || state_.use_count() < 2; }

AccessAnswer::AccessAnswer() = default;
AccessAnswer::AccessAnswer(std::shared_ptr<AccessReply::State> state) : state_(std::move(state)) {}

asio::awaitable<std::optional<Access>> AccessAnswer::wait() {
    if (!state_) co_return std::nullopt;
    auto [ec, answered, access] = co_await state_->done.async_receive(use_nothrow);
    if (ec || !answered) co_return std::nullopt;
    co_return access;
}

std::pair<AccessReply, AccessAnswer> make_access_question(asio::any_io_executor executor) {
    auto state = std::make_shared<AccessReply::State>(executor);
    return {AccessReply(state), AccessAnswer(state)};
}

std::shared_ptr<NearbyEventChannel> make_nearby_event_channel(asio::any_io_executor executor) {
    return std::make_shared<NearbyEventChannel>(executor, kNearbyEventSlots);
}

asio::awaitable<Status> send_nearby_event(NearbyEventChannel& channel, NearbyEvent event) {
    auto [ec] = co_await channel.async_send(std::error_code{}, std::move(event), use_nothrow);
    if (ec) co_return std::unexpected(make_error(std::string(kWindowClosedText)));
    co_return Status{};
}

}  // namespace tarnvex
