/*
 * Adapts the helper client to the input link, starter and decoder types of the media loop. A
 * starter launches one helper per call, and the link it returns owns that helper.
 */
#include "host/src/nearby_input_link.h"

namespace tarnvex {

namespace {

class HelperInputLink : public InputLink {
public:
    explicit HelperInputLink(InputHelper helper) : helper_(std::move(helper)) {}
    asio::awaitable<Result<Reply>> forward(const InputCommand& command) override {
        InputCommand copy = command;
        auto exchange = forward_input_event(helper_, std::move(copy));
        co_return co_await std::move(exchange);
    }

private:
    InputHelper helper_;
};

}  // namespace

std::unique_ptr<InputLink> make_input_link(InputHelper helper) {
    return std::make_unique<HelperInputLink>(std::move(helper));
}

InputStarter input_helper_starter(const InputHelperOptions& options) {
    // options is captured by copy, so the starter does not depend on the caller's object. The
    // coroutine reads it through the closure, which must stay alive until the awaitable has
    // finished.
    return [options]() -> asio::awaitable<Result<std::unique_ptr<InputLink>>> {
        auto start = start_input_helper(options);
        auto helper = co_await std::move(start);
        if (!helper) co_return std::unexpected(std::move(helper).error());
        co_return make_input_link(std::move(*helper));
    };
}

InputBatchDecoder input_batch_decoder() {
    return [](std::span<const std::uint8_t> bytes) { return decode_input_batch(bytes); };
}

}  // namespace tarnvex
