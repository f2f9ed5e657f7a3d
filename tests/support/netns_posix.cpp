/*
 * Builds small private networks by running the ip program, and reports each failed command as a
 * test failure. Namespaces are created first, then linked in pairs, and only then can code or
 * programs be run inside them. The names of those created are kept so that the destructor can
 * delete them.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "platform/random.h"

namespace tarnvex::test {

namespace {

const char* const kIp = "/usr/sbin/ip";

// Fails the test both when ip cannot be run and when it exits with an error; the second report
// shows the arguments and what ip wrote to its error output.
bool run_ip(std::vector<std::string> args) {
    SpawnOptions o;
    o.program = NetNamespaces::ip_program();
    o.args = std::move(args);
    auto r = run_captured(o, {}, std::chrono::seconds(20));
    if (!r) {
        ADD_FAILURE() << "cannot run ip: " << flatten(r.error());
        return false;
    }
    if (r->exit_code != 0) {
        std::string line;
        for (auto& a : o.args) line += " " + a;
        ADD_FAILURE() << "ip" << line << " failed: " << r->err;
        return false;
    }
    return true;
}

}  // namespace

// Falls back to /sbin/ip without checking that it exists; unavailable() is where both places are
// tested.
std::string NetNamespaces::ip_program() { return access(kIp, X_OK) == 0 ? kIp : "/sbin/ip"; }

std::string NetNamespaces::unavailable() {
    if (geteuid() != 0) return "network namespaces need root";
    if (access(kIp, X_OK) != 0 && access("/sbin/ip", X_OK) != 0) return "the ip program (iproute2) is missing";
    return {};
}

NetNamespaces::~NetNamespaces() {
    // Deleting a namespace removes its interfaces, and with them the other end of each pair.
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) run_ip({"netns", "delete", *it});
}

std::string NetNamespaces::add(const std::string& short_name) {
    std::string name = "tx" + random_hex(3).value_or("000000") + short_name;
    if (!run_ip({"netns", "add", name})) return name;
    // Recorded only after the creation succeeded, so the destructor does not try to delete a
    // namespace that was never made.
    names_.push_back(name);
    run_ip({"-n", name, "link", "set", "lo", "up"});
    return name;
}

void NetNamespaces::link(const std::string& ns_a, const std::string& dev_a, const std::string& addr_a,
                         const std::string& ns_b, const std::string& dev_b, const std::string& addr_b) {
    // Created inside the first namespace, so that no interface ever appears outside.
    run_ip({"-n", ns_a, "link", "add", dev_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b});
    run_ip({"-n", ns_a, "addr", "add", addr_a, "broadcast", "+", "dev", dev_a});
    run_ip({"-n", ns_b, "addr", "add", addr_b, "broadcast", "+", "dev", dev_b});
    run_ip({"-n", ns_a, "link", "set", dev_a, "up"});
    run_ip({"-n", ns_b, "link", "set", dev_b, "up"});
}

bool NetNamespaces::ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns});
    return run_ip(std::move(args));
}

void NetNamespaces::run_in(const std::string& ns, const std::function<void()>& fn) {
    // setns() with CLONE_NEWNET moves only the calling thread, so a short-lived thread joins the
    // namespace and the caller stays where it was. Capturing by reference works because the join
    // below outlasts every use.
    std::thread t([&] {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open namespace " << ns;
            return;
        }
        int rc = setns(fd, CLONE_NEWNET);
        // The descriptor is needed only for the call; the thread remains in the namespace after it
        // is closed.
        close(fd);
        if (rc != 0) {
            ADD_FAILURE() << "cannot join namespace " << ns;
            return;
        }
        // An exception that left the thread's function would end the whole test program through
        // std::terminate, so it is turned into a test failure here.
        try {
            fn();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "inside namespace " << ns << ": " << e.what();
        }
    });
    t.join();
}

std::vector<std::string> NetNamespaces::exec_args(const std::string& ns, const std::string& program,
                                                  std::vector<std::string> args) const {
    std::vector<std::string> all = {"netns", "exec", ns, program};
    // The program is started by ip_program() with these arguments.
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace tarnvex::test
