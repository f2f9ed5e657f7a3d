// Private network namespaces for tests that need a LAN (Linux, root only): each made here, joined
// by veth pairs with private addresses, and removed with everything in it when the object goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnvex::test {

class NetNamespaces {
public:
    // Why namespaces cannot be made here (not root, no `ip`), or empty when they can.
    static std::string unavailable();
    static std::string ip_program();

    NetNamespaces() = default;
    ~NetNamespaces();
    NetNamespaces(const NetNamespaces&) = delete;
    NetNamespaces& operator=(const NetNamespaces&) = delete;

    // A new namespace with its loopback up; returns its full name (unique to this process).
    std::string add(const std::string& short_name);
    // A veth pair between two namespaces, each end up with its address ("10.77.0.1/24").
    void link(const std::string& ns_a, const std::string& dev_a, const std::string& addr_a,
              const std::string& ns_b, const std::string& dev_b, const std::string& addr_b);
    // `ip ARGS...` inside a namespace (`ip -n NS ...`); false when it fails.
    bool ip(const std::string& ns, std::vector<std::string> args);
    // Runs fn on a thread that has joined the namespace; sockets it opens stay there.
    void run_in(const std::string& ns, const std::function<void()>& fn);
    // The arguments of ip_program() that run a program inside the namespace.
    std::vector<std::string> exec_args(const std::string& ns, const std::string& program,
                                       std::vector<std::string> args) const;

private:
    std::vector<std::string> names_;
};

}  // namespace tarnvex::test
