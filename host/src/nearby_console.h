// The console side of a Nearby invitation: prompts on the terminal and the choices they make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "host/src/lan.h"
#include "host/src/nearby_host.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::string_view kNeedsTerminal = "Open Nearby in a terminal on the sharing computer.";
inline constexpr std::string_view kConsoleClosed = "Console closed";
inline constexpr std::string_view kNearbyUsage =
    "Use tarnvex-host nearby [drosk PROFILE | viewer | saved | allow | forget]";
inline constexpr std::string_view kInvalidNetwork = "Invalid network selection";

// Standard input and standard output are both the terminal.
bool console_attached();

// Writes the prompt and one space, reads one line; the answer without surrounding white space.
// End of input before any byte is "Console closed".
Result<std::string> prompt_line(std::string_view prompt);

// Decimal digits with an optional leading "+", at most 64 bits.
Result<std::uint64_t> parse_unsigned(std::string_view text);

// The answer to the list of addresses: its position counted from 1.
Result<std::size_t> network_choice(std::string_view answer, std::size_t count);

// One address: that one; several: the list and the question.
Result<LanAddress> choose_lan(const std::vector<LanAddress>& lans);

// The invitation that the command words and the answers to their questions ask for; none when
// the words needed no invitation (forget).
Result<std::optional<InvitationKind>> nearby_invitation(const std::vector<std::string>& args);

// The `nearby` command: the questions its words need, then the invitation on this console.
Status nearby_command(const std::vector<std::string>& args);

}  // namespace tarnvex
