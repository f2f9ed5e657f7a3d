/*
 * Shows the progress of one Nearby invitation on the terminal and asks the person there what a
 * viewer may do. run_nearby_console starts the server as a coroutine of its own, then loops over
 * three sources: the server's final status, Ctrl+C and the event channel. Invitation, relay and
 * connected events become printed text. A question goes to a detached thread instead, because
 * reading a line blocks and would stall the loop; the answer travels back through the question's
 * own reply.
 */
#include "host/src/nearby_console_run.h"

#include <csignal>
#include <memory>
#include <thread>

#include <asio/experimental/channel.hpp>

#include "host/src/console.h"
#include "host/src/nearby_console.h"
#include "host/src/nearby_run.h"
#include "host/src/state_dir.h"

namespace tarnvex {
namespace {

std::string peer_text(const asio::ip::address_v4& a) {
    if (a.is_unspecified()) return std::string(kZarithPeer);
    return a.to_string();
}

}  // namespace

// Control, remember, clipboard and files are granted when they were requested and the matching
// word was typed. A prompt that fails, for instance at end of input, returns its error and
// discards the answers given before it.
Result<Access> ask_approval(asio::ip::address_v4 peer, const Access& requested, bool remembered) {
    print_out(std::string("\n") + (remembered ? "Remembered viewer" : "Viewer") + " at " + peer_text(peer) +
              " wants to see your entire screen, including notifications.\n");
    print_out("Decide within 45 seconds. Press Enter to decline.\n");
    // The prompt's wording and the check of the answer share this flag. With input off in the host
    // settings, typing "control" therefore falls through to "Declined" instead of being lowered to
    // view only.
    bool control_offered = requested.control && input_allowed();
    if (requested.control && !control_offered) print_out("Input is off in host settings. Only viewing is available.\n");
    auto first = TX_TRY(prompt_line(control_offered ? "Type view for view only or control for keyboard and mouse. "
                                                      "You can allow clipboard and files separately."
                                                    : "Type view to share video this session."));
    Access grant;
    if (first == "control" && control_offered) {
        grant.control = true;
    } else if (first != "view") {
        return fail("Declined");
    }
    if (requested.remember) {
        auto a = TX_TRY(prompt_line("Type remember to replace the saved viewer. Press Enter for this session only."));
        grant.remember = a == "remember";
    }
    // Clipboard and files depend on the control granted above, not on the control requested, so a
    // viewer admitted with "view" is not asked about either.
    if (requested.clipboard && grant.control) {
        SharingFlags flags = sharing_flags();
        if (flags.copy || flags.paste) {
            auto a = TX_TRY(prompt_line("Type clipboard to allow native clipboard commands within host settings."));
            grant.clipboard = a == "clipboard";
        }
    }
    if (requested.files && grant.control && sharing_flags().files) {
        auto a = TX_TRY(prompt_line("Type files to accept file drops into tarnvex-inbox."));
        grant.files = a == "files";
    }
    // This part of the request is copied without a question.
    grant.adaptive = requested.adaptive;
    return grant;
}

// Success means that the thread was started, not that the viewer was accepted. The thread is
// detached because it may sit in a blocking console read that nobody here waits for.
Status approval_prompt_thread(nearby_event::Question question, bool remembered) {
    try {
        std::thread([q = std::move(question), remembered]() mutable {
            try {
                // A decline or a console error sends nothing, and the question goes away
                // unanswered with the thread. The catch around it matters because an exception
                // leaving a thread's function would terminate the process.
                auto granted = ask_approval(q.address, q.requested, remembered);
                if (granted) q.reply.send(*granted);
            } catch (...) {
            }
        }).detach();
    } catch (const std::exception& e) {
        return fail(std::string("Could not start the approval question: ") + e.what());
    }
    return {};
}

std::string invitation_lines(const nearby_event::Invitation& e, bool preapproved, bool remembered) {
    std::string out;
    if (e.address.is_unspecified())
        out += "On the viewing Mac choose Zarith USB. One connection per trial.\n";
    else
        out += "On the viewing Mac, open Nearby and select " + e.instance + " (" + e.address.to_string() + ":" +
               std::to_string(e.port) + ")\n";
    // The size check also keeps the split in range: "01234567" prints as "0123 4567", while a
    // missing code or one of another length gives the Keychain line.
    if (e.code && e.code->size() == 8)
        out += "Current pairing code    " + e.code->substr(0, 4) + " " + e.code->substr(4) + "\n";
    else
        out += "Choose Connect with Keychain.\n";
    // Preapproved is tested first because such an invitation can be remembered as well. An
    // unspecified address with neither flag gets no closing line.
    if (preapproved)
        out += "Unattended invitation active for one hour or 3 attempts. Ctrl+C cancels.\n";
    else if (remembered)
        out += "Waiting for your saved viewer. Ctrl+C cancels.\n";
    else if (!e.address.is_unspecified())
        out += "Waiting until stopped. Code changes every 10 minutes or after 3 failed attempts. Ctrl+C cancels.\n";
    return out;
}

std::string connected_lines(const nearby_event::Connected& e) {
    std::string out = "Sharing with " + peer_text(e.address) + " \xC2\xB7 " +
                      (e.granted.control ? "Keyboard and mouse enabled" : "View only") + "\n";
    if (e.granted.remember) out += "Viewer saved. Use its entry in Helper to invite it again.\n";
    return out;
}

asio::awaitable<Status> run_nearby_console(const InvitationKind& kind, const NearbyHostOptions& options) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto events = make_nearby_event_channel(executor);
    bool tls = standard_tls();
    asio::signal_set interrupt(executor);
    std::error_code sec;
    // Registered before the server starts, so from then on Ctrl+C arrives as an event in the loop
    // rather than ending the process by default.
    interrupt.add(SIGINT, sec);
    if (sec) co_return std::unexpected(asio_error(sec));
    print_out("Press Ctrl+C to stop Nearby at any time.\n");

    // The server keeps its progress between waits: it runs on its own and reports once.
    using Done = asio::experimental::channel<void(std::error_code, Status)>;
    // Room for one message lets try_send store the result while the loop is busy printing; without
    // it the status would be lost unless a receive was pending. The handler's shared pointer keeps
    // the channel alive.
    auto done = std::make_shared<Done>(executor, 1);
    asio::co_spawn(executor, run_nearby_server(kind, *events, tls, options),
                   [done](std::exception_ptr e, Status r) {
                       if (e) r = fail("unexpected failure");
                       done->try_send(std::error_code{}, std::move(r));
                   });
    const bool preapproved = is_preapproved(kind);
    const bool remembered = is_remembered(kind);
    bool events_open = true;
    for (;;) {
        std::optional<NearbyEvent> event;
        if (events_open) {
            // The first operation to finish cancels the others, and the variant's index follows
            // the operand order: 0 server, 1 signal, 2 event. Errors come back as values, so each
            // branch checks its own.
            auto r = co_await (done->async_receive(use_nothrow) || interrupt.async_wait(use_nothrow) ||
                               events->async_receive(use_nothrow));
            if (r.index() == 0) co_return std::move(std::get<1>(std::get<0>(r)));
            if (r.index() == 1) {
                auto& [ec, sig] = std::get<1>(r);
                if (ec) co_return std::unexpected(asio_error(ec));
                co_return Status{};
            }
            auto& [ec, e] = std::get<2>(r);
            if (ec) {
                // A closed channel would fail again at once and make the loop spin. From here on
                // the loop waits for the server's status or Ctrl+C alone.
                events_open = false;
                continue;
            }
            event.emplace(std::move(e));
        } else {
            auto r = co_await (done->async_receive(use_nothrow) || interrupt.async_wait(use_nothrow));
            if (r.index() == 0) co_return std::move(std::get<1>(std::get<0>(r)));
            auto& [ec, sig] = std::get<1>(r);
            if (ec) co_return std::unexpected(asio_error(ec));
            co_return Status{};
        }
        if (auto* inv = std::get_if<nearby_event::Invitation>(&*event)) {
            print_out(invitation_lines(*inv, preapproved, remembered));
        } else if (auto* relay = std::get_if<nearby_event::RelayStatus>(&*event)) {
            print_out("Vorn Drosk \xC2\xB7 " + relay->text + "\n");
        } else if (auto* question = std::get_if<nearby_event::Question>(&*event)) {
            auto started = approval_prompt_thread(std::move(*question), remembered);
            if (!started) co_return started;
        } else {
            // std::get throws for any other alternative, so a new event type needs a branch of its
            // own above.
            print_out(connected_lines(std::get<nearby_event::Connected>(*event)));
        }
    }
}

}  // namespace tarnvex
