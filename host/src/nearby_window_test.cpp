/*
 * Checks the window logic that needs no desktop: the command words, the questions and the texts.
 * ScriptedAsk takes the place of the message box, so a test sets the answers in advance and then
 * compares both the result and the exact questions asked. Scripts often hold more Yes answers than
 * should be used, so that a question put by mistake would show up in the count or in the granted
 * flags.
 */
#include "host/src/nearby_window.h"

#include <gtest/gtest.h>

#include <deque>

namespace tarnvex {
namespace {

// Answers questions from a script and keeps what was asked.
struct ScriptedAsk {
    // Used from the front, one for each question.
    std::deque<bool> answers;
    std::vector<std::string> asked;
    Ask ask() {
        // The callback captures this object by pointer, so the ScriptedAsk must outlive the Ask it
        // hands out.
        return [this](std::string_view q) {
            asked.emplace_back(q);
            // A script that has run out answers No, and the question is still recorded. An empty
            // script therefore declines everything.
            if (answers.empty()) return false;
            bool a = answers.front();
            answers.pop_front();
            return a;
        };
    }
};

TEST(NearbyWindowWords, ExactWordsOnly) {
    EXPECT_EQ(parse_nearby_window_words({}), NearbyWindowWord::Code);
    EXPECT_EQ(parse_nearby_window_words({"saved"}), NearbyWindowWord::Saved);
    EXPECT_EQ(parse_nearby_window_words({"allow"}), NearbyWindowWord::Allow);
    EXPECT_EQ(parse_nearby_window_words({"forget"}), NearbyWindowWord::Forget);
    EXPECT_EQ(parse_nearby_window_words({"viewer"}), NearbyWindowWord::Viewer);
    EXPECT_EQ(parse_nearby_window_words({"drosk"}), NearbyWindowWord::Drosk);
    // Covers wrong case, an extra word after a valid one, an empty word, two unknown words, a mere
    // prefix and a trailing space.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"Viewer"}, {"saved", "x"}, {""}, {"a", "b"}, {"view"}, {"drosk "}}) {
        auto r = parse_nearby_window_words(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Invalid invitation");
    }
}

// Builds an address in a /24 network. The text has to be valid IPv4, as the parse result is used
// directly.
LanAddress lan(std::string_view text) {
    LanAddress l;
    l.address = *parse_ipv4(text);
    l.netmask = prefix_netmask(24);
    l.prefix = 24;
    return l;
}

TEST(NearbyWindowLan, FirstYesWinsAndAllNoGivesNothing) {
    std::vector<LanAddress> lans = {lan("192.168.1.5"), lan("10.0.0.7")};
    // Without answers both addresses are declined, which shows that each is offered once and in
    // list order.
    ScriptedAsk none;
    EXPECT_FALSE(choose_lan_address(lans, none.ask()));
    EXPECT_EQ(none.asked, (std::vector<std::string>{"Use local address 192.168.1.5 for this invitation?",
                                                     "Use local address 10.0.0.7 for this invitation?"}));
    // No to the first and Yes to the second, so the result must be the second entry.
    ScriptedAsk second{{false, true}};
    auto chosen = choose_lan_address(lans, second.ask());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, lans[1]);
}

TEST(NearbyWindowPreapproval, ControlOnlyWhenInputIsAllowed) {
    ScriptedAsk declined;
    EXPECT_FALSE(ask_preapproval(true, declined.ask()));
    EXPECT_EQ(declined.asked.size(), 1u);

    ScriptedAsk flag_off{{true, true}};
    // An empty optional does not equal false, so this proves that the preapproval was given and
    // that it lacks control.
    EXPECT_EQ(ask_preapproval(false, flag_off.ask()), false);
    // The second Yes stays unused: with input off, the control question is not put.
    EXPECT_EQ(flag_off.asked.size(), 1u);

    ScriptedAsk with_control{{true, true}};
    EXPECT_EQ(ask_preapproval(true, with_control.ask()), true);
    EXPECT_EQ(with_control.asked.back(), "Also allow keyboard and mouse control for this one connection?");
}

TEST(NearbyWindowApproval, DeclinedViewAsksNothingElse) {
    ScriptedAsk no;
    bool read = false;
    // The flags stand in the order control, remember, clipboard, files, adaptive. All are
    // requested, so only the declined view question can hold back the others.
    auto granted = ask_approval("192.168.1.9", {true, true, true, true, true},
                                [&] {
                                    read = true;
                                    return ApprovalPermissions{true, true, true, true};
                                },
                                no.ask());
    EXPECT_FALSE(granted);
    // The permissions must not even be read after a No.
    EXPECT_FALSE(read);
    EXPECT_EQ(no.asked, (std::vector<std::string>{"Allow the viewer at 192.168.1.9 to see your entire desktop, "
                                                   "including notifications, for this session?"}));
}

TEST(NearbyWindowApproval, InputOffMeansNoControlAndNoClipboard) {
    // Five Yes answers are ready but only two are used. The permissions stand in the order copy,
    // paste, files, input, so input alone is off.
    ScriptedAsk yes{{true, true, true, true, true}};
    auto granted = ask_approval("10.0.0.3", {true, false, true, true, true},
                                [] { return ApprovalPermissions{true, true, true, false}; }, yes.ask());
    ASSERT_TRUE(granted);
    // Losing control takes the clipboard with it although copy and paste are on. Files are granted
    // by their own question, and adaptive passes through unasked.
    EXPECT_EQ(*granted, (ApprovalFlags{false, false, false, true, true}));
    EXPECT_EQ(yes.asked, (std::vector<std::string>{
                             "Allow the viewer at 10.0.0.3 to see your entire desktop, including notifications, for "
                             "this session?",
                             "Allow file drops to your inbox for this session?"}));
}

TEST(NearbyWindowApproval, EveryQuestionInOrder) {
    // Yes to view, control and clipboard, No to files, Yes to remember. Copy is off here, so paste
    // alone is enough for the clipboard question to appear.
    ScriptedAsk yes{{true, true, true, false, true}};
    auto granted = ask_approval("10.0.0.3", {true, true, true, true, false},
                                [] { return ApprovalPermissions{false, true, true, true}; }, yes.ask());
    ASSERT_TRUE(granted);
    // The No to files does not stop the remember question after it, and adaptive is false because
    // it was not requested.
    EXPECT_EQ(*granted, (ApprovalFlags{true, true, true, false, false}));
    ASSERT_EQ(yes.asked.size(), 5u);
    EXPECT_EQ(yes.asked[1], "Also allow keyboard and mouse control for this session?");
    EXPECT_EQ(yes.asked[2], "Allow clipboard access within your current permissions?");
    EXPECT_EQ(yes.asked[4], "Remember this viewer for future invitations? This replaces the previous saved viewer.");

    // Neither copy nor paste: no clipboard question.
    ScriptedAsk again{{true, true}};
    granted = ask_approval("10.0.0.3", {true, false, true, false, false},
                           [] { return ApprovalPermissions{false, false, false, true}; }, again.ask());
    EXPECT_EQ(*granted, (ApprovalFlags{true, false, false, false, false}));
    // Just view and control: files and remember were not requested, and the clipboard has no
    // permission to work within.
    EXPECT_EQ(again.asked.size(), 2u);
}

TEST(NearbyWindowLines, EventTexts) {
    auto coded = invitation_lines("Win-0A1B2C3D", "192.168.1.5", std::string("12345678"), false);
    EXPECT_EQ(coded.status, "Open Nearby on the Mac and select Win-0A1B2C3D (192.168.1.5)");
    EXPECT_EQ(coded.code, "Pairing code    1234   5678");
    // Unset rather than empty, so the window's advice is left alone.
    EXPECT_FALSE(coded.advice);

    auto saved = invitation_lines("Key-0A1B2C3D", "192.168.1.5", std::nullopt, true);
    EXPECT_EQ(saved.status, "Select this computer in Nearby on your Mac.");
    EXPECT_EQ(saved.code, "Choose Connect with Keychain");
    EXPECT_EQ(saved.advice, "Preapproved for one connection within an hour. Stop Nearby cancels it.");
    // Without a code neither the instance nor the address appears in the texts, so any values do
    // here.
    EXPECT_EQ(invitation_lines("k", "a", std::nullopt, false).advice,
              "Approval required. Stop Nearby cancels this invitation.");

    EXPECT_EQ(relay_status_lines("Waiting for viewer").status, "Vorn Drosk \xC2\xB7 Waiting for viewer");
    EXPECT_EQ(connected_lines("10.0.0.9", true).code, "Screen and control");
    EXPECT_EQ(connected_lines("10.0.0.9", false).code, "View only");
    EXPECT_EQ(connected_lines("10.0.0.9", false).status, "Sharing this desktop with 10.0.0.9");

    auto closed = closed_lines("Nearby session ended.");
    EXPECT_EQ(closed.status, "Nearby session ended.");
    // An unset field would not equal the empty string, so this checks that the old code is really
    // cleared.
    EXPECT_EQ(closed.code, "");
    EXPECT_EQ(closed.button, "Close");
}

}  // namespace
}  // namespace tarnvex
