#include "host/src/file_receiver.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvex {
namespace {

TEST(ReceivedName, ReservedDeviceNamesInAnyLetterCaseAndWithAnyExtension) {
    const std::string refused[] = {
        "CON", "con", "cOn.txt", "PRN.x.y", "aux", "NUL", "nul.tar.gz", "conin$", "CONOUT$", "CONOUT$.log",
        "COM0", "com1", "Com9.log", "LPT1", "lpt9.txt",
        "COM\xc2\xb9", "COM\xc2\xb2.a", "lpt\xc2\xb3",       // superscript digits
        "COM\xd9\xa3",                                      // Arabic-Indic digit three
        "LPT\xe2\x85\xa0", "lpt\xe2\x85\xb0",               // Roman numeral one, and its small form
        "COM\xe2\x91\xa0",                                  // circled digit one
        "CON\xc4\xb1N$",                                    // dotless i upper-cases to I
    };
    for (const std::string& name : refused) EXPECT_FALSE(received_name_allowed(name)) << name;
    const std::string allowed[] = {
        "COM10", "COM", "LPT", "lpt", "CONSOLE.txt", "CONIN", "NULL", "AUXX.txt", "xCON", "COM1x", "COMa",
        "COM\xc2\xb9\xc2\xb9", "COM\xc2\xaa",  // two superscripts; feminine ordinal (a letter, not numeric)
        "COM\xef\xbc\xa1",                     // fullwidth A
        "report.CON", "a.COM1",                // only the stem counts
    };
    for (const std::string& name : allowed) EXPECT_TRUE(received_name_allowed(name)) << name;
}

TEST(ReceivedName, CharactersAndEnds) {
    const std::string refused[] = {
        "", ".", "..", ".profile", "end.", "end ", "a<b", "a>b", "a:b", "a\"b", "a/b", "a\\b", "a|b", "a?b", "a*b",
        std::string("a\0b", 3), "a\tb", "a\nb", "a\x1f" "b", "a\x7f" "b", "a\xc2\x80" "b", "a\xc2\x9f" "b",
        "\xff", "a\xc0\xaf", "\xed\xa0\x80", "trunc\xe2\x82",  // malformed UTF-8
        std::string(241, 'x'),
    };
    for (const std::string& name : refused) EXPECT_FALSE(received_name_allowed(name)) << name;
    const std::string allowed[] = {
        "a", "a.b", " leading blank", "x y.txt", "a\xc2\xa0", "a\xc2\xa0" "b",  // no-break space is no blank here
        "na\xc3\xafve \xe2\x82\xac.txt", "\xf0\x9f\x93\x84", "trailing-dash-", std::string(240, 'x'),
        std::string(238, 'x') + "\xc3\xa9",
    };
    for (const std::string& name : allowed) EXPECT_TRUE(received_name_allowed(name)) << name;
}

}  // namespace
}  // namespace tarnvex
