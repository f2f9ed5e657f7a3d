// The credential store that tests run against: Credential Manager as it is on Windows (under Wine,
// the prefix's), and on Linux a private Secret Service on a private D-Bus session, whose address
// the test process exports (so programs it starts use it too).
#pragma once

#include <string>

namespace tarnvex::test {

// Makes the store usable by this test process: empty when ready, else why it is not. Start it once
// per process (a test suite's set-up) and stop it at the end: GLib keeps its first bus connection.
std::string start_credential_backend();
void stop_credential_backend();

}  // namespace tarnvex::test
