// The credential store that the store tests run against: Credential Manager as it is on Windows
// (under Wine, the prefix's), and on Linux a private Secret Service on a private D-Bus session.
#pragma once

#include <string>

namespace tarnvex::test {

// Makes the store usable by this test process: empty when ready, else why it is not.
std::string start_credential_backend();
void stop_credential_backend();

}  // namespace tarnvex::test
