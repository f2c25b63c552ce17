#pragma once
// Network namespaces for one test: namespaces, veth links, bridges, routes, NAT and UDP blackholes,
// and child processes started inside a namespace. Everything made here lives inside namespaces the
// fixture created (veth ends are created directly in them), and all of it goes in the destructor.
// Needs root (or CAP_NET_ADMIN + CAP_SYS_ADMIN), /usr/sbin/ip and iptables.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace orvik::test {

class NetnsLab {
public:
    // nullopt when namespaces, veth links and iptables work here; otherwise why not, for GTEST_SKIP.
    // Probed once per process. Under CI=true an unusable lab also fails the calling test.
    static std::optional<std::string> unavailable_reason();
    static bool available() { return !unavailable_reason(); }

    // Also removes namespaces left behind by earlier test processes that no longer run (a test
    // killed by its timeout never reaches a destructor).
    NetnsLab();
    ~NetnsLab();  // kills what still runs inside, deletes every namespace
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // A new namespace with lo up; `role` (letters, digits, '-') makes the name readable. Returns the
    // namespace's full name, which every other call takes.
    std::string add_namespace(const std::string& role);

    struct Link {
        std::string if_a;  // the interface in ns_a
        std::string if_b;  // the interface in ns_b
    };
    // A veth pair between two namespaces, each end up with its address ("10.77.1.2/24").
    Link connect(const std::string& ns_a, const std::string& cidr_a, const std::string& ns_b,
                 const std::string& cidr_b);

    // A bridge in `ns` carrying `cidr` (one link segment for several namespaces); returns its name.
    std::string add_bridge(const std::string& ns, const std::string& cidr);
    // A veth from `peer_ns` (with `peer_cidr`) into the bridge; returns the interface in `peer_ns`.
    std::string attach(const std::string& bridge_ns, const std::string& bridge, const std::string& peer_ns,
                       const std::string& peer_cidr);

    void add_address(const std::string& ns, const std::string& dev, const std::string& cidr);
    // `destination` is a prefix ("10.77.0.1/32") or "default".
    void add_route(const std::string& ns, const std::string& destination, const std::string& via);
    void enable_forwarding(const std::string& ns);
    // Source NAT for everything leaving `ns` through `out_dev`.
    void masquerade(const std::string& ns, const std::string& out_dev);
    // A home router's stateful firewall on `wan_dev`: what arrives there unasked is dropped, answers
    // to what went out pass. Dropped packets leave no connection-tracking entry behind.
    void drop_unsolicited(const std::string& ns, const std::string& wan_dev);

    // Drops every UDP datagram entering, leaving or crossing `ns` (loopback excepted); TCP keeps
    // working. Idempotent, like unblock_udp.
    void block_udp(const std::string& ns);
    void unblock_udp(const std::string& ns);

    // argv prefixed so that it runs inside `ns`; the program keeps the child's pid.
    std::vector<std::string> exec_argv(const std::string& ns, std::vector<std::string> argv) const;
    std::unique_ptr<ChildProcess> spawn(const std::string& ns, std::vector<std::string> argv,
                                        ChildOptions options = {}) const;
    // Runs a command inside `ns` to its end; throws std::runtime_error with its stderr on failure.
    std::string run(const std::string& ns, std::vector<std::string> argv) const;

    // A socket(domain, type) of `ns`, made from this process: the test talks through it as a program
    // inside the namespace would. The caller owns the descriptor; std::runtime_error on failure.
    static int socket_in(const std::string& ns, int domain, int type);

private:
    void iptables_rules(const std::string& ns, bool add);

    std::string prefix_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> udp_blocked_;
    int next_if_ = 0;
};

}  // namespace orvik::test
