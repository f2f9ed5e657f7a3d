/*
 * Checks the choice of the disk that holds a path and the calculation of byte rates, including
 * ties, missing mounts and overflow.
 */
#include "host/src/drosk.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(DroskMonitor, HomeDiskIsTheLongestMountByComponents) {
    std::vector<DiskInfo> disks = {{"/", 100, 10}, {"/home", 200, 20}, {"/homer", 300, 30}, {"/home", 400, 40}};
    EXPECT_EQ(disk_for_path(disks, "/home/ann")->total, 400u) << "the later of two equal mounts wins";
    EXPECT_EQ(disk_for_path(disks, "/homer/x")->total, 300u);
    EXPECT_EQ(disk_for_path(disks, "/homes")->total, 100u) << "components, not characters";
    EXPECT_FALSE(disk_for_path({{"/data", 1, 1}}, "/home/ann"));
#ifdef _WIN32
    EXPECT_EQ(disk_for_path({{"C:\\", 5, 1}, {"D:\\", 6, 1}}, "c:\\Users\\ann")->total, 5u);
#endif
}

// 1000 bytes in 3 s is 333.3, cut to 333. Zero seconds counts as 0.001 s, so 5 bytes give 5000.
// The largest count stays at the maximum instead of wrapping.
TEST(DroskMonitor, RatesRoundDownAndSaturate) {
    EXPECT_EQ(byte_rate(1000, 3.0), 333u);
    EXPECT_EQ(byte_rate(5, 0.0), 5000u) << "at least a millisecond";
    EXPECT_EQ(byte_rate(0, 2.0), 0u);
    EXPECT_EQ(byte_rate(18446744073709551615ull, 0.0001), 18446744073709551615ull);
}

}  // namespace
}  // namespace tarnvex
