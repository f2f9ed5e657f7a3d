/*
 * Native POSIX builds do not run under Wine, so the answer is constant.
 */
#include "tests/support/test_support.h"

namespace tarnvex::test {
bool running_under_wine() { return false; }
}  // namespace tarnvex::test
