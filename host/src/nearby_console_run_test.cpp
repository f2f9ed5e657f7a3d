/*
 * Compares the complete text that the two line builders return for hand-made events, so a changed
 * word, space or line break in the messages fails here.
 */
#include "host/src/nearby_console_run.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(NearbyConsolePrinter, InvitationAndConnectedLines) {
    nearby_event::Invitation code{"Win-00C0FFEE", asio::ip::make_address_v4("192.168.1.5"), 8155, "01234567"};
    EXPECT_EQ(invitation_lines(code, false, false),
              "On the viewing Mac, open Nearby and select Win-00C0FFEE (192.168.1.5:8155)\n"
              "Current pairing code    0123 4567\n"
              "Waiting until stopped. Code changes every 10 minutes or after 3 failed attempts. Ctrl+C cancels.\n");
    // Without a code the viewer is sent to the Keychain, and the remembered flag picks the closing
    // line.
    nearby_event::Invitation saved{"Key-0000000A", asio::ip::make_address_v4("10.0.0.2"), 9000, std::nullopt};
    EXPECT_EQ(invitation_lines(saved, false, true),
              "On the viewing Mac, open Nearby and select Key-0000000A (10.0.0.2:9000)\n"
              "Choose Connect with Keychain.\n"
              "Waiting for your saved viewer. Ctrl+C cancels.\n");
    // With both flags set, the preapproved wording wins over the saved viewer's.
    EXPECT_EQ(invitation_lines(saved, true, true),
              "On the viewing Mac, open Nearby and select Key-0000000A (10.0.0.2:9000)\n"
              "Choose Connect with Keychain.\n"
              "Unattended invitation active for one hour or 3 attempts. Ctrl+C cancels.\n");
    // The default address is unspecified, which selects the USB line. The instance name and port
    // stay out of the text, and no waiting line follows because neither flag is set.
    nearby_event::Invitation usb{"Win-1", asio::ip::address_v4(), 1, std::nullopt};
    EXPECT_EQ(invitation_lines(usb, false, false),
              "On the viewing Mac choose Zarith USB. One connection per trial.\nChoose Connect with Keychain.\n");

    Access control;
    control.control = true;
    control.remember = true;
    EXPECT_EQ(connected_lines({control, asio::ip::make_address_v4("10.0.0.9")}),
              "Sharing with 10.0.0.9 \xC2\xB7 Keyboard and mouse enabled\n"
              "Viewer saved. Use its entry in Helper to invite it again.\n");
    // A default Access grants neither control nor remembering, so a single line is expected.
    EXPECT_EQ(connected_lines({Access{}, asio::ip::address_v4()}), "Sharing with Zarith USB \xC2\xB7 View only\n");
}

}  // namespace
}  // namespace tarnvex
