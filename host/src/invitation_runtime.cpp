/*
 * Runs an invitation session on a worker thread and passes what it reports to the window thread,
 * which polls with tick(). Events travel through the events_ channel, while the end of the session
 * travels as final_text_ under mutex_ and from then on hides anything still queued. close_window()
 * wakes run() through window_closed_, which cancels the session, and then joins the worker. The
 * free functions turn events into lines, answer a viewer's question on the caller's thread and
 * check what was typed for a connection.
 */
#include "host/src/invitation_runtime.h"

#include <cstdlib>
#include <cstring>

#include "host/src/lan.h"
#include "host/src/nearby_accept.h"
#include "host/src/state_dir.h"

namespace tarnvex {

namespace {

std::string address_text(const asio::ip::address_v4& a) { return a.to_string(); }

}  // namespace

// The last branch takes whatever type is left and reads its address and granted members, so a new
// event type without them fails to compile here.
InvitationLines event_lines(const NearbyEvent& event, bool preapproved) {
    return std::visit(
        [&](const auto& e) -> InvitationLines {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, nearby_event::Invitation>)
                return invitation_lines(e.instance, address_text(e.address), e.code, preapproved);
            else if constexpr (std::is_same_v<E, nearby_event::RelayStatus>)
                return relay_status_lines(e.text);
            else if constexpr (std::is_same_v<E, nearby_event::Question>)
                return question_lines();
            else
                return connected_lines(address_text(e.address), e.granted.control);
        },
        event);
}

void answer_question(nearby_event::Question question, const Ask& ask) {
    // Checked before asking, so the user is not questioned for a session that has stopped waiting.
    if (question.reply.abandoned()) return;
    // The flags go by position, here and in the Access below, so their order must follow the
    // fields of each struct.
    ApprovalFlags requested{question.requested.control, question.requested.remember, question.requested.clipboard,
                            question.requested.files, question.requested.adaptive};
    // The permissions are passed as a function, so they are read when ask_approval calls it, not
    // when the question arrived.
    auto granted = ask_approval(
        address_text(question.address), requested,
        [] {
            SharingFlags flags = sharing_flags();
            return ApprovalPermissions{flags.copy, flags.paste, flags.files, input_allowed()};
        },
        ask);
    if (!granted) return;  // the reply goes unanswered: declined
    question.reply.send(Access{granted->control, granted->remember, granted->clipboard, granted->files,
                               granted->adaptive});
}

// The capacity of 1 keeps a close signal that is sent before run() has begun to receive.
InvitationRuntime::InvitationRuntime(bool preapproved)
    : preapproved_(preapproved), events_(make_nearby_event_channel(io_.get_executor())), window_closed_(io_, 1) {}

// The worker uses the members, so it must be joined before they are destroyed; destroying a
// joinable std::thread would also end the process.
InvitationRuntime::~InvitationRuntime() { close_window(); }

void InvitationRuntime::start(InvitationSession session) {
    try {
        worker_ = std::thread([this, session = std::move(session)]() mutable { run(std::move(session)); });
    } catch (...) {
        std::abort();
    }
}

void InvitationRuntime::run(InvitationSession session) {
    std::string text;
    try {
        // This text remains if the coroutine ends without reaching either assignment below.
        Status result = std::unexpected(make_error("Nearby session did not run"));
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                // The first to finish cancels the other, and both have wound down before this
                // continues. A Status holding an error is still a normal return, so a failed
                // session ends the race too. Index 0 is the session.
                auto outcome = co_await (session(events_) || window_closed_.async_receive(use_nothrow));
                if (outcome.index() == 0)
                    result = std::move(std::get<0>(outcome));
                else
                    result = std::unexpected(make_error(std::string(kWindowClosedText)));
            },
            asio::detached);
        io_.run();
        text = result ? std::string(kSessionEndedText) : flatten(result.error());
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "Nearby session failed";
    }
    // Senders still waiting learn that nobody reads any more.
    events_->close();
    // The lock pairs with the one in tick(), which runs on the window thread.
    std::lock_guard lock(mutex_);
    final_text_ = std::move(text);
}

std::optional<InvitationUpdate> InvitationRuntime::tick() {
    {
        std::lock_guard lock(mutex_);
        if (final_text_) return InvitationUpdate{closed_lines(*final_text_), true, std::nullopt};
    }
    std::optional<NearbyEvent> taken;
    // The handler runs inside this call, so taken is already set when it returns; nothing here
    // waits.
    events_->try_receive([&](std::error_code ec, NearbyEvent event) {
        if (!ec) taken = std::move(event);
    });
    if (!taken) return std::nullopt;
    InvitationUpdate update;
    update.lines = event_lines(*taken, preapproved_);
    // The question is moved out only after the lines were made from the intact event.
    if (auto* q = std::get_if<nearby_event::Question>(&*taken)) update.question = std::move(*q);
    return update;
}

// May be called again, as the destructor does: a second signal is dropped if the channel is full,
// and a joined thread is no longer joinable.
void InvitationRuntime::close_window() {
    window_closed_.try_send(std::error_code{}, true);
    if (worker_.joinable()) worker_.join();
}

Result<ConnectChoice> check_connect(const std::optional<Profile>& relay, std::string_view address,
                                    std::string_view code) {
    // With a relay profile the typed address is not looked at.
    if (relay) {
        auto invite = TX_TRY(check_drosk_invite(relay, code));
        return ConnectChoice(std::move(invite));
    }
    auto target = TX_TRY(parse_viewer_address(address, code));
    SecretString checked(std::move(target.code));
    std::fill(target.code.begin(), target.code.end(), '\0');
    return ConnectChoice(WaitingViewer{std::move(target.host), target.port, std::move(checked)});
}

}  // namespace tarnvex
