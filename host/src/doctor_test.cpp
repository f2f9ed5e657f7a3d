/*
 * Tests the keyframe search on hand-made bytes, then the bundled encoder for real, then the whole
 * doctor with substitute probes and a printer that collects the text. The encoder tests need no
 * graphics hardware, since they use the software encoder.
 */
#include "host/src/doctor.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Each row that expects false breaks one condition of the search, such as the length, the start
// code or the slice type. The byte count is printed on failure to help find the row.
TEST(DoctorKeyframe, AnIdrSliceAfterAFourByteStartCode) {
    using B = std::vector<std::uint8_t>;
    struct Case {
        B bytes;
        bool idr;
    };
    // In the second row the first unit has type 9 (0x09 & 0x1f), so the search has to go on to the
    // second start code, where 0x25 gives 5.
    const Case cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88}, true},
        {{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x25, 0xb8}, true},  // nal_ref_idc does not matter
        {{0, 0, 0, 1, 0x65}, false},                               // nothing after the header
        {{0, 0, 1, 0x65, 0x88, 0x00}, false},                      // three-byte start code
        {{0, 0, 0, 1, 0x41, 0x9a}, false},                         // a non-IDR slice
        {{0, 0, 0, 2, 0x65, 0x88}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_idr_slice(c.bytes), c.idr) << c.bytes.size();
}

TEST(DoctorKeyframe, TheBundledEncoderMakesOne) {
    auto picture = doctor_test_picture();
    EXPECT_EQ(picture.size(), 160u * 96 * 4);
    EXPECT_EQ(picture.front(), 80);
    auto r = doctor_test_encode();
    // The text after << is evaluated on failure alone, so error() is not called on a successful
    // result.
    EXPECT_TRUE(r) << flatten(r.error());
}

TEST(Doctor, PrintsBothLinesWhateverTheProbeDoes) {
    struct Case {
        std::function<std::string()> probe;
        std::string second;
    };
    const Case cases[] = {
        {[] { return std::string("Auto: H.264 CPU  /  Bundled OpenH264 CPU"); },
         "Auto: H.264 CPU  /  Bundled OpenH264 CPU\n"},
        // Slower than the limit: the doctor does not wait for it.
        {[] {
             std::this_thread::sleep_for(1s);
             return std::string("late");
         },
         "Video check timed out.\n"},
        // Ends without a text.
        {[]() -> std::string { throw std::runtime_error("probe broke"); }, "Video check timed out.\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        auto started = std::chrono::steady_clock::now();
        // The printer runs on this thread, so out can be captured by reference. A late probe
        // touches just its own channel end.
        auto r = run_doctor(200ms, c.probe, [&](std::string_view text) { out += text; });
        EXPECT_TRUE(r);
        // The slow probe sleeps 1 s against a limit of 200 ms. Finishing below 900 ms shows that
        // the doctor did not wait for it, with room for the test encode.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
        EXPECT_EQ(out, "Bundled OpenH264 CPU test passed.\n" + c.second);
    }
}

}  // namespace
}  // namespace tarnvex
