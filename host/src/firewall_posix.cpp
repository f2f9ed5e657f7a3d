// Linux has no Windows Firewall to read: every value is unknown.
#include "host/src/network_health.h"

namespace tarnvex {

FirewallReport query_firewall_for(const std::string&) { return {}; }

}  // namespace tarnvex
