/*
 * Turns the arguments of the Nearby command and the answers typed at the console into an
 * invitation, then runs that invitation to its end. The command first requires a terminal, since
 * the questions need someone to answer them. The invitation is settled completely, with its
 * prompts, before the runtime starts, so the blocking reads don't hold up any asynchronous work.
 * An empty invitation means that there is nothing to run and is not an error.
 */
#include "host/src/nearby_console.h"

#include <cstdio>

#include "common/helpers.h"
#include "host/src/console.h"
#include "host/src/nearby_console_run.h"
#include "host/src/nearby_accept.h"
#include "host/src/nearby_store.h"
#include "host/src/state_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tarnvex {

// Input and output must both be a console: with either one redirected, a question could go unseen
// or be answered from a file. On Windows, GetConsoleMode fails for a handle that is not a console.
bool console_attached() {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
#else
    return ::isatty(0) == 1 && ::isatty(1) == 1;
#endif
}

// Returns the typed line without surrounding white space, so pressing Enter alone gives an empty
// string, not an error.
Result<std::string> prompt_line(std::string_view prompt) {
    print_out(std::string(prompt) + " ");
    // The prompt has no newline, so a buffered stdout might otherwise hold it back while the read
    // waits.
    std::fflush(stdout);
    std::string line;
    bool any = false;
    for (;;) {
        int c = std::getchar();
        if (c == EOF) {
            if (std::ferror(stdin)) {
                // Clears the error state, so a later prompt can try to read again.
                std::clearerr(stdin);
                return fail("Could not read the console");
            }
            // End of input before any character means that the console is closed. After some
            // characters it just ends the last line, which is then used.
            if (!any) return fail(std::string(kConsoleClosed));
            break;
        }
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = line.size();
    while (b < e && space(line[b])) ++b;
    while (e > b && space(line[e - 1])) --e;
    return line.substr(b, e - b);
}

// Accepts decimal digits with one optional leading plus. Signs alone, inner spaces and a minus are
// refused.
Result<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + d cannot wrap. With value 1844674407370955161,
        // a 5 still fits and gives UINT64_MAX, while for a 6 the bound drops to
        // 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

// Maps the 1-based number shown to the user to an index: with two networks, "2" gives 1, while "0"
// and "3" are refused.
Result<std::size_t> network_choice(std::string_view answer, std::size_t count) {
    std::uint64_t n = TX_TRY(parse_unsigned(answer));
    if (n < 1 || n > count) return fail(std::string(kInvalidNetwork));
    return static_cast<std::size_t>(n - 1);
}

// A single address is taken without a question. With several, the printed numbers start at 1, as
// network_choice expects.
Result<LanAddress> choose_lan(const std::vector<LanAddress>& lans) {
    if (lans.empty()) return fail(std::string(kNoPrivateLan));
    if (lans.size() == 1) return lans.front();
    for (std::size_t i = 0; i < lans.size(); ++i)
        print_out(std::to_string(i + 1) + "   " + ipv4_text(lans[i].address) + "\n");
    auto answer = TX_TRY(prompt_line("Which local address should accept this invitation? Enter its number."));
    std::size_t at = TX_TRY(network_choice(answer, lans.size()));
    return lans[at];
}

// Chooses the invitation by the first word and the exact number of arguments, so a known word with
// extra arguments falls through to the usage error. An empty optional is returned after forget,
// whether the removal was confirmed or not.
Result<std::optional<InvitationKind>> nearby_invitation(const std::vector<std::string>& args) {
    using Kind = std::optional<InvitationKind>;
    // Preapproval has three states: empty means that none was given, false allows viewing, and
    // true allows control as well.
    auto listen = [](bool remembered, std::optional<bool> preapproval) -> Result<Kind> {
        auto lans = TX_TRY(lan_addresses());
        LanAddress lan = TX_TRY(choose_lan(lans));
        return Kind(ListenInvitation{lan, remembered, preapproval});
    };
    if (args.empty()) return listen(false, std::nullopt);
    const std::string& w = args[0];
    if (args.size() == 1 && w == "saved") return listen(true, std::nullopt);
    if (args.size() == 1 && w == "forget") {
        auto answer = TX_TRY(prompt_line("Type forget to remove the remembered viewer on this computer."));
        if (answer != "forget") return Kind();
        TX_TRY(forget_remembered_viewer(std::nullopt));
        print_out("Removed the remembered viewer.\n");
        return Kind();
    }
    if (args.size() == 1 && w == "allow") {
        print_out(
            "Allow ONE connection from your remembered viewer in the next hour without another prompt. It will see "
            "this entire screen. Clipboard and files stay off.\n");
        auto answer = TX_TRY(prompt_line(input_allowed() ? "Type view or control to enable. Enter cancels."
                                                         : "Type view to enable. Enter cancels."));
        // The flag is read again: it may have been switched off while the question waited.
        bool control = answer == "control" && input_allowed();
        // If control was typed but input has been switched off meanwhile, the command is
        // cancelled; it is not reduced to view.
        if (answer != "view" && !control) return fail("Cancelled");
        return listen(true, control);
    }
    if (args.size() == 1 && w == "viewer") {
        auto address = TX_TRY(
            prompt_line("On the viewing Mac, choose Nearby > Wait for Helper. Enter its address and port."));
        auto code = TX_TRY(prompt_line("Enter the eight-digit viewer code."));
        SecretString typed(std::move(code));
        auto target = TX_TRY(parse_viewer_address(address, typed.view()));
        SecretString checked(std::move(target.code));
        return Kind(ViewerConnectInvitation{std::move(target.host), target.port, std::move(checked)});
    }
    if (args.size() == 2 && w == "drosk") {
        // The profile is loaded first, so a bad one fails before the user is asked for a code that
        // is only briefly useful.
        Profile profile = TX_TRY(load_drosk_profile(args[1], Role::Helper));
        print_out("Connecting through " + profile.address + " as " + profile.name +
                  ". Only use a profile from a Drosk you trust.\n");
        auto code = TX_TRY(prompt_line("Enter the fresh eight-digit code from the viewer, or press Enter to cancel."));
        SecretString typed(std::move(code));
        auto invite = TX_TRY(check_drosk_invite(profile, typed.view()));
        return Kind(RelayInvitation(std::move(invite)));
    }
    return fail(std::string(kNearbyUsage));
}

Status nearby_command(const std::vector<std::string>& args) {
    if (!console_attached()) return fail(std::string(kNeedsTerminal));
    auto kind = TX_TRY(nearby_invitation(args));
    if (!kind) return {};
    static const NearbyHostOptions options;
    // Declared outside the block because the completion handler writes to it by reference. The
    // initial error remains if run returns without that handler having been called.
    Status result = fail("Nearby ended without a result");
    {
        // The optional lets the constructor run inside a try block while the context lives on for
        // the rest of this block.
        std::optional<asio::io_context> io;
        try {
            io.emplace(1);
        } catch (const std::exception& e) {
            return fail(std::string("Cannot start the Nearby runtime: ") + e.what());
        }
        auto task = run_nearby_console(*kind, options);
        asio::co_spawn(*io, std::move(task), [&](std::exception_ptr e, Status r) {
            result = e ? Status(fail("Nearby ended unexpectedly")) : std::move(r);
            // Ends run as soon as the invitation is finished, even if other work is still pending
            // on the context.
            io->stop();
        });
        try {
            io->run();
        } catch (const std::exception& e) {
            // Catches exceptions thrown out of handlers on the context; one that escapes the
            // invitation's own coroutine arrives in the completion handler above.
            result = fail(std::string("Nearby ended unexpectedly: ") + e.what());
        }
        // Dropping the runtime drops whatever still runs on it: the invitation and its session files.
    }
    if (!result) return result;
    print_out("Nearby stopped.\n");
    return {};
}

}  // namespace tarnvex
