#include "tests/support/credential_backend.h"

namespace tarnvex::test {

// Credential Manager needs nothing started; the tests use names of their own.
std::string start_credential_backend() { return {}; }
void stop_credential_backend() {}

}  // namespace tarnvex::test
