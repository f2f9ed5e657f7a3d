// The invitation on the console: the printer of its events and the approval questions.
#pragma once

#include "common/nearby_events.h"
#include "host/src/nearby_host.h"

namespace tarnvex {

// The approval question on the console: the granted access, or "Declined" (or the console's error).
Result<Access> ask_approval(asio::ip::address_v4 peer, const Access& requested, bool remembered);

// Asks on a thread of its own and answers the question's reply; an unanswered reply declines.
Status approval_prompt_thread(nearby_event::Question question, bool remembered);

// The text lines for one invitation event.
std::string invitation_lines(const nearby_event::Invitation& e, bool preapproved, bool remembered);
std::string connected_lines(const nearby_event::Connected& e);

// Runs the invitation on this command's runtime and prints what it reports.
asio::awaitable<Status> run_nearby_console(const InvitationKind& kind, const NearbyHostOptions& options);

}  // namespace tarnvex
