/*
 * Builds throwaway networks by running the ip and iptables programs as child processes and turning
 * their failures into exceptions. Each lab puts its process id and a serial number into its
 * namespace names, records every namespace it creates and removes them in reverse order when
 * destroyed. The process id also lets a later lab find namespaces whose process has ended.
 * Namespaces must exist before they are linked, and the linking calls return the interface names
 * that routing and firewall calls need.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace orvik::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNamePrefix = "ovt-";
constexpr auto kCommandTimeout = 20s;

// An empty result means that no candidate is executable. probe() checks for that before any rule
// is tried.
std::string iptables_path() {
    for (const char* candidate : {"/usr/sbin/iptables", "/sbin/iptables"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Runs argv to its end; its stdout, or std::runtime_error with what it said.
std::string run_command(const std::vector<std::string>& argv) {
    ChildProcess child(argv, ChildOptions{{}, "netns", false});
    child.wait_for_output_end(kCommandTimeout);
    const auto status = child.wait(kCommandTimeout);
    if (!status) throw std::runtime_error(joined(argv) + ": did not finish");
    if (!status->exited || status->code != 0) {
        // code is an exit code or a signal number depending on exited, so the message has to say
        // which.
        throw std::runtime_error(joined(argv) + ": " + (status->exited ? "exit code " : "signal ") +
                                 std::to_string(status->code) + ": " + child.stderr_text());
    }
    std::string out;
    for (const auto& line : child.stdout_lines()) out += line + "\n";
    return out;
}

// Best effort: teardown must go on after one step fails.
void run_quietly(const std::vector<std::string>& argv) {
    try {
        run_command(argv);
    } catch (const std::exception& e) {
        std::cerr << "[netns] cleanup: " << e.what() << "\n";
    }
}

std::vector<std::string> namespace_names() {
    std::vector<std::string> names;
    std::istringstream in(run_command({kIp, "netns", "list"}));
    std::string line;
    while (std::getline(in, line)) {
        // ip may print an id after the name, as in "ovt-41-0-a (id: 3)", and only the part before
        // the space is the name. Without a space, find returns npos and the whole line is taken.
        const auto name = line.substr(0, line.find(' '));
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// Ends what a test left running inside its namespace, then deletes the namespace (its veth ends
// and firewall rules go with it).
void remove_namespace(const std::string& ns) {
    try {
        std::istringstream pids(run_command({kIp, "netns", "pids", ns}));
        std::string text;
        while (pids >> text) {
            pid_t pid = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
            // The whole token has to be a number. The pid > 1 test matters because kill treats 0
            // and negative values as process groups, and 1 is init.
            if (ec == std::errc() && end == text.data() + text.size() && pid > 1) ::kill(pid, SIGKILL);
        }
    } catch (const std::exception& e) {
        std::cerr << "[netns] cleanup: " << e.what() << "\n";
    }
    // Runs even when listing or killing the processes failed, since the catch above ends there.
    run_quietly({kIp, "netns", "del", ns});
}

// A zombie counts as gone: a killed test may wait a while for its parent to reap it.
bool process_alive(pid_t pid) {
    // Only ESRCH proves that the process is gone; EPERM, for instance, means that it exists but
    // belongs to someone else.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads like "41 (name) Z 1 ...", and the name may itself hold spaces or parentheses,
    // so the state letter is found two characters after the last ')'. If the file cannot be read,
    // the process counts as alive and its namespace is kept.
    const auto end_of_name = text.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() || text[end_of_name + 2] != 'Z';
}

// Namespaces of ours ("ovt-<pid>-...") whose test process is gone.
void remove_stale_namespaces() {
    for (const auto& name : namespace_names()) {
        if (name.rfind(kNamePrefix, 0) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(std::string_view(kNamePrefix).size());
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // "ovt-4120-0-probe-a" leaves "4120-0-probe-a", which gives pid 4120 with end at the '-'.
        // The end check must come before *end is read, and a name of any other shape is left
        // alone.
        if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-' || pid <= 0) continue;
        if (process_alive(pid)) continue;
        remove_namespace(name);
    }
}

// Looks for the two programs first, then tries a small real lab, because having them installed
// does not prove the right to use them. The lab lives inside the try block, so its namespaces are
// removed on success and on failure alike.
std::optional<std::string> probe() {
    if (::access(kIp, X_OK) != 0) return std::string(kIp) + " (iproute2) is missing";
    if (iptables_path().empty()) return "iptables is missing (scripts/bootstrap.sh installs it)";
    try {
        NetnsLab lab;
        const auto a = lab.add_namespace("probe-a");
        const auto b = lab.add_namespace("probe-b");
        const auto link = lab.connect(a, "10.77.0.1/30", b, "10.77.0.2/30");
        lab.masquerade(a, link.if_a);
        lab.block_udp(a);
        // Blocking and unblocking tries both the insertion and the deletion of rules.
        lab.unblock_udp(a);
    } catch (const std::exception& e) {
        return std::string("network namespaces, veth links or iptables are not usable here (root needed): ") +
               e.what();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> NetnsLab::unavailable_reason() {
    // The static keeps the first result for the life of the process, while the CI check below runs
    // on every call and so fails each test that asks.
    static const std::optional<std::string> reason = probe();
    // CI runs the scenarios or fails: a skip there would let a run without them pass. The failure is
    // fatal, so that a fixture's SetUp stops the test body as its skip would have.
    if (const char* ci = std::getenv("CI"); reason && ci != nullptr && std::string_view(ci) == "true") {
        GTEST_MESSAGE_AT_(__FILE__, __LINE__, "CI=true, but the namespace scenarios cannot run",
                          ::testing::TestPartResult::kFatalFailure)
            << *reason;
    }
    return reason;
}

NetnsLab::NetnsLab() {
    static std::atomic<int> serial{0};
    // The serial keeps labs of one process apart: process 4120 gets "ovt-4120-0-", then
    // "ovt-4120-1-".
    prefix_ = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-";
    // Other labs of this process are spared, because their names carry a pid that is still alive.
    remove_stale_namespaces();
}

NetnsLab::~NetnsLab() {
    // remove_namespace reports errors to stderr and carries on, so one failing namespace does not
    // keep the others from being deleted.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) remove_namespace(*it);
}

std::string NetnsLab::add_namespace(const std::string& role) {
    const std::string ns = prefix_ + role;
    run_command({kIp, "netns", "add", ns});
    // Recorded before lo is brought up, so the destructor still deletes the namespace if the next
    // command throws.
    namespaces_.push_back(ns);
    run_command({kIp, "-n", ns, "link", "set", "lo", "up"});
    return ns;
}

NetnsLab::Link NetnsLab::connect(const std::string& ns_a, const std::string& cidr_a, const std::string& ns_b,
                                 const std::string& cidr_b) {
    // Veth pairs and bridges draw on one counter, so a name is not repeated within the lab: a
    // first connect makes veth0a and veth0b, and a bridge after it is br1.
    const std::string n = std::to_string(next_if_++);
    Link link{"veth" + n + "a", "veth" + n + "b"};
    // Both ends are born inside their namespaces; the root namespace never sees them.
    run_command({kIp, "link", "add", link.if_a, "netns", ns_a, "type", "veth", "peer", "name", link.if_b,
                 "netns", ns_b});
    add_address(ns_a, link.if_a, cidr_a);
    add_address(ns_b, link.if_b, cidr_b);
    run_command({kIp, "-n", ns_a, "link", "set", link.if_a, "up"});
    run_command({kIp, "-n", ns_b, "link", "set", link.if_b, "up"});
    return link;
}

std::string NetnsLab::add_bridge(const std::string& ns, const std::string& cidr) {
    const std::string bridge = "br" + std::to_string(next_if_++);
    run_command({kIp, "-n", ns, "link", "add", bridge, "type", "bridge"});
    add_address(ns, bridge, cidr);
    run_command({kIp, "-n", ns, "link", "set", bridge, "up"});
    return bridge;
}

std::string NetnsLab::attach(const std::string& bridge_ns, const std::string& bridge,
                             const std::string& peer_ns, const std::string& peer_cidr) {
    const std::string n = std::to_string(next_if_++);
    const std::string peer_if = "veth" + n + "a";
    const std::string port_if = "veth" + n + "b";
    run_command({kIp, "link", "add", peer_if, "netns", peer_ns, "type", "veth", "peer", "name", port_if,
                 "netns", bridge_ns});
    // The bridge's end of the pair becomes a port and gets no address; the bridge itself carries
    // the one for that side.
    run_command({kIp, "-n", bridge_ns, "link", "set", port_if, "master", bridge});
    run_command({kIp, "-n", bridge_ns, "link", "set", port_if, "up"});
    add_address(peer_ns, peer_if, peer_cidr);
    run_command({kIp, "-n", peer_ns, "link", "set", peer_if, "up"});
    return peer_if;
}

void NetnsLab::add_address(const std::string& ns, const std::string& dev, const std::string& cidr) {
    run_command({kIp, "-n", ns, "addr", "add", cidr, "dev", dev});
}

void NetnsLab::add_route(const std::string& ns, const std::string& destination, const std::string& via) {
    run_command({kIp, "-n", ns, "route", "add", destination, "via", via});
}

void NetnsLab::enable_forwarding(const std::string& ns) {
    // Written from inside, so it is that namespace's setting.
    run(ns, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
}

void NetnsLab::masquerade(const std::string& ns, const std::string& out_dev) {
    // The rule names no source address, since MASQUERADE takes the current one of out_dev. The "-w
    // 5" lets iptables wait up to five seconds for its lock instead of failing at once.
    run(ns,
        {iptables_path(), "-w", "5", "-t", "nat", "-A", "POSTROUTING", "-o", out_dev, "-j", "MASQUERADE"});
}

void NetnsLab::drop_unsolicited(const std::string& ns, const std::string& wan_dev) {
    // INPUT covers packets for the router itself, FORWARD those for hosts behind it. Replies are
    // in state ESTABLISHED, which the rule does not match.
    for (const char* chain : {"INPUT", "FORWARD"}) {
        run(ns, {iptables_path(), "-w", "5", "-A", chain, "-i", wan_dev, "-m", "conntrack", "--ctstate",
                 "NEW,INVALID", "-j", "DROP"});
    }
}

void NetnsLab::iptables_rules(const std::string& ns, bool add) {
    // Dropped on arrival rather than on sending, so senders see a silent path and no EPERM.
    const std::string op = add ? "-I" : "-D";
    // -I puts the rule at the head of the chain, ahead of those appended by drop_unsolicited. -D
    // finds a rule by its full text, so adding and removing must share the same arguments.
    run(ns, {iptables_path(), "-w", "5", op, "INPUT", "-p", "udp", "!", "-i", "lo", "-j", "DROP"});
    run(ns, {iptables_path(), "-w", "5", op, "FORWARD", "-p", "udp", "-j", "DROP"});
}

// A second call returns early, so there is one pair of rules per namespace and a single
// unblock_udp removes it.
void NetnsLab::block_udp(const std::string& ns) {
    for (const auto& b : udp_blocked_) {
        if (b == ns) return;
    }
    iptables_rules(ns, true);
    udp_blocked_.push_back(ns);
}

// Does nothing for a namespace that is not blocked, where deleting the rules would make iptables
// fail. The return right after erase matters too, because erase invalidates the iterator.
void NetnsLab::unblock_udp(const std::string& ns) {
    for (auto it = udp_blocked_.begin(); it != udp_blocked_.end(); ++it) {
        if (*it == ns) {
            iptables_rules(ns, false);
            udp_blocked_.erase(it);
            return;
        }
    }
}

std::vector<std::string> NetnsLab::exec_argv(const std::string& ns, std::vector<std::string> argv) const {
    // `ip netns exec` execs the program, so signals sent to the child's pid reach it.
    std::vector<std::string> out{kIp, "netns", "exec", ns};
    out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return out;
}

std::unique_ptr<ChildProcess> NetnsLab::spawn(const std::string& ns, std::vector<std::string> argv,
                                              ChildOptions options) const {
    // The label is the program's base name: "/bin/sh" gives "sh". With no slash, npos + 1 wraps to
    // 0 and the whole string is used.
    if (options.label.empty() && !argv.empty()) options.label = argv[0].substr(argv[0].rfind('/') + 1);
    return std::make_unique<ChildProcess>(exec_argv(ns, std::move(argv)), std::move(options));
}

std::string NetnsLab::run(const std::string& ns, std::vector<std::string> argv) const {
    return run_command(exec_argv(ns, std::move(argv)));
}

int NetnsLab::socket_in(const std::string& ns, int domain, int type) {
    // setns moves only the calling thread; a thread of its own leaves the test's threads where they are.
    int fd = -1;
    std::string failure;
    std::thread([&] {
        const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
            failure = "cannot enter " + ns + ": " + std::strerror(errno);
        } else if ((fd = ::socket(domain, type | SOCK_CLOEXEC, 0)) < 0) {
            failure = std::string("socket: ") + std::strerror(errno);
        }
        if (target >= 0) ::close(target);
    }).join();
    // The join has ended the thread, so fd and failure can be read here without a lock. A socket
    // stays in the namespace where it was created, so the descriptor remains usable from any
    // thread of the test.
    if (fd < 0) throw std::runtime_error(failure);
    return fd;
}

}  // namespace orvik::test
