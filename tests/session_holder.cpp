// tx-session-holder [FIELD=VALUE | STATE]...: a stand-in for a running Nearby invitation in the
// session tests. It opens the invitation of the state folder that LOCALAPPDATA names, applies its
// arguments in order (peer=, fingerprint=, permissions=, cipher= fill the record; --preapproved
// as the first argument opens a preapproved invitation; any other word is written as the next
// state), prints "held " and the session id, and ends the invitation when its standard input
// closes. Exit code 2 when the invitation could not open, 1 on other failures.
#include <cstdio>
#include <string>
#include <vector>

#include "host/src/nearby_session.h"
#include "host/src/state_dir.h"

using namespace tarnvex;

namespace {

int refuse(const Error& e, int code) {
    std::fprintf(stderr, "tx-session-holder: %s\n", flatten(e).c_str());
    return code;
}

int run(std::vector<std::string> args) {
    auto dir = open_state_dir();
    if (!dir) return refuse(dir.error(), 1);
    bool preapproved = !args.empty() && args.front() == "--preapproved";
    if (preapproved) args.erase(args.begin());
    auto guard = open_session(*dir, preapproved);
    if (!guard) return refuse(guard.error(), 2);
    Session& s = guard->session();
    for (const auto& a : args) {
        auto eq = a.find('=');
        std::string key = eq == std::string::npos ? "" : a.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (key == "peer")
            s.peer = value;
        else if (key == "fingerprint")
            s.fingerprint = value;
        else if (key == "permissions")
            s.permissions = value;
        else if (key == "cipher")
            s.cipher = value;
        else if (auto st = set_session_state(*guard, a); !st)
            return refuse(st.error(), 1);
    }
    std::printf("held %s\n", s.id.c_str());
    std::fflush(stdout);
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    end_session(*guard);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tx-session-holder: %s\n", e.what());
        return 1;
    }
}
