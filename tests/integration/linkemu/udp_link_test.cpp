// orvik-linkemu in its UDP form, a real process between two UDP sockets of the test, all on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns one IPv4 UDP descriptor from construction to destruction. Copying is deleted because two
// objects would otherwise close the same descriptor.
class UdpSocket {
public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // Asks for 4 MiB (4 << 20 = 4,194,304 bytes) of receive buffer. Tests send whole batches
        // before reading the target, so the datagrams have to queue in the kernel meanwhile. The
        // result is not checked, and the kernel may grant less.
        const int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
        sockaddr_in addr = loopback(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("bind");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::uint16_t port() const { return port_; }

    void send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
        sockaddr_in to = loopback(port);
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
        }
    }

    struct Packet {
        std::vector<std::uint8_t> bytes;
        std::uint16_t from_port;
        // Taken after recvfrom returns, so for a datagram that sat in the queue this is the time
        // of reading, not of arrival.
        Clock::time_point at;
    };
    std::optional<Packet> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 0 on timeout and -1 on error; both come back as nullopt, so callers cannot
        // tell them apart.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        // Larger than the biggest IPv4 UDP payload (65,507 bytes), so no datagram is cut short.
        std::vector<std::uint8_t> buffer(65'536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        // An empty datagram gives n = 0 and a Packet without bytes, which is distinct from
        // nullopt.
        buffer.resize(static_cast<std::size_t>(n));
        return Packet{std::move(buffer), ntohs(from.sin_port), Clock::now()};
    }
    // Everything that arrives until the line goes quiet for `quiet`.
    std::vector<Packet> drain(std::chrono::milliseconds quiet) {
        // The quiet time starts afresh with each packet, so the call lasts at least `quiet` beyond
        // the last one and does not end while packets keep coming faster than that.
        std::vector<Packet> out;
        while (auto p = receive(quiet)) out.push_back(std::move(*p));
        return out;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The first four bytes carry n in host byte order and the rest a pattern made from n and the
// position: for n = 2, byte 4 is 2 * 13 + 4 = 30. Sizes below 4 are raised to 4 so that the number
// always fits.
std::vector<std::uint8_t> numbered(std::uint32_t n, std::size_t size = 64) {
    std::vector<std::uint8_t> out(std::max<std::size_t>(size, 4));
    std::memcpy(out.data(), &n, 4);
    for (std::size_t i = 4; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(n * 13 + i);
    return out;
}

// Needs at least four bytes, which numbered() guarantees; the length is not checked here.
std::uint32_t number_of(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data(), 4);
    return n;
}

// A client socket, a target socket, and the link between them.
struct Line {
    // The sockets are members and exist before this body runs, so the target's port can go into
    // --forward. Extra flags follow the fixed ones.
    explicit Line(std::vector<std::string> flags) {
        std::vector<std::string> argv{ORVIK_LINKEMU_BIN, "udp",
                                      "--listen",        "127.0.0.1:0",
                                      "--forward",       "127.0.0.1:" + std::to_string(target.port())};
        argv.insert(argv.end(), flags.begin(), flags.end());
        link = std::make_unique<ChildProcess>(argv, ChildOptions{{}, "linkemu", true});
        // Waiting for this line keeps tests from sending before the link has a port to send to.
        const auto line = link->wait_for_line("listen ", 10s);
        if (!line) throw std::runtime_error("orvik-linkemu did not start: " + link->stderr_text());
        started = Clock::now();
        port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
    // Sends 0 to count - 1 with a pause after each, and only then reads the target until 300 ms
    // pass in silence. The set hides order and duplicates, so tests that care about those drain
    // the target themselves.
    std::set<std::uint32_t> send_numbered(std::uint32_t count, std::chrono::microseconds gap = 200us) {
        for (std::uint32_t i = 0; i < count; ++i) {
            client.send_to(port, numbered(i));
            std::this_thread::sleep_for(gap);
        }
        std::set<std::uint32_t> got;
        for (const auto& p : target.drain(300ms)) got.insert(number_of(p.bytes));
        return got;
    }

    UdpSocket client;
    UdpSocket target;
    std::unique_ptr<ChildProcess> link;
    std::uint16_t port = 0;
    Clock::time_point started;
};

TEST(UdpLink, NoLossPassesEveryDatagramBothWaysByteExact) {
    Line line({});
    // 65,507 is the IPv4 maximum: 65,535 less 20 bytes of IP header and 8 of UDP header. The entry
    // 1 becomes four bytes in numbered(). Replies are three entries ahead, so i = 0 sends 4 bytes
    // out and 1,500 back.
    const std::size_t sizes[] = {1, 100, 1'200, 1'500, 9'000, 65'507};
    std::uint16_t back_port = 0;
    for (std::uint32_t i = 0; i < 60; ++i) {
        const auto sent = numbered(i, sizes[i % std::size(sizes)]);
        line.client.send_to(line.port, sent);
        const auto got = line.target.receive(5s);
        ASSERT_TRUE(got) << "datagram " << i;
        EXPECT_EQ(got->bytes, sent);
        back_port = got->from_port;
        // The reply goes to the link's forwarding socket and comes back to the client.
        const auto reply = numbered(i + 1'000, sizes[(i + 3) % std::size(sizes)]);
        line.target.send_to(back_port, reply);
        const auto back = line.client.receive(5s);
        ASSERT_TRUE(back) << "reply " << i;
        EXPECT_EQ(back->bytes, reply);
        EXPECT_EQ(back->from_port, line.port);
    }
    EXPECT_NE(back_port, line.port);
    line.link->terminate();
    const auto status = line.link->wait(10s);
    ASSERT_TRUE(status && status->exited);
    EXPECT_EQ(status->code, 0);
}

TEST(UdpLink, FullLossDropsEverything) {
    Line line({"--link", "loss=1"});
    EXPECT_TRUE(line.send_numbered(100).empty());
}

TEST(UdpLink, SameSeedDropsTheSameDatagrams) {
    std::set<std::uint32_t> runs[2];
    // Each pass starts a fresh link process, so the seed is the only thing the two runs share.
    for (auto& got : runs) {
        Line line({"--link", "loss=0.5", "--seed", "42"});
        got = line.send_numbered(200);
    }
    EXPECT_EQ(runs[0], runs[1]);
    // About 100 of 200 should arrive. The wide bounds rule out two runs that are equal merely
    // because everything or nothing was lost.
    EXPECT_GT(runs[0].size(), 50u);
    EXPECT_LT(runs[0].size(), 150u);
}

TEST(UdpLink, BurstLossDropsRunsOfPackets) {
    // A fifth lost, in runs of five on average: runs, not scattered single drops.
    Line line({"--link", "loss=20%,burst=5", "--seed", "7"});
    const auto got = line.send_numbered(1'000);
    std::uint32_t lost = 0, runs = 0;
    for (std::uint32_t i = 0; i < 1'000; ++i) {
        if (got.count(i)) continue;
        ++lost;
        // A lost number opens a run when it is the first or its predecessor arrived: losing 4, 5
        // and 9 gives lost = 3, runs = 2. Testing i == 0 first keeps i - 1 from wrapping.
        runs += i == 0 || got.count(i - 1);
    }
    ASSERT_GT(runs, 0u);
    EXPECT_GT(lost, 100u);
    EXPECT_LT(lost, 300u);
    // Independent drops at 20% would average 1 / 0.8 = 1.25 per run, and the flags ask for 5; 2.5
    // lies clearly between.
    EXPECT_GT(static_cast<double>(lost) / runs, 2.5);
}

TEST(UdpLink, ReportsItsCountersOnRequestAndAtTheEnd) {
    Line line({"--link", "loss=1"});
    EXPECT_TRUE(line.send_numbered(20).empty());
    ::kill(line.link->pid(), SIGUSR2);
    const auto stats = line.link->wait_for_line("stats ", 5s);
    ASSERT_TRUE(stats);
    // The trailing comma makes the match exact, so 200 would not pass for 20.
    EXPECT_NE(stats->find(R"("a_to_b":{"packets_in":20,)"), std::string::npos) << *stats;
    EXPECT_NE(stats->find(R"("loss":20,)"), std::string::npos) << *stats;
    line.link->terminate();
    ASSERT_TRUE(line.link->wait(10s));
    EXPECT_NE(line.link->stderr_text().find("a>b in 20 out 0 dropped loss 20"), std::string::npos)
        << line.link->stderr_text();
}

TEST(UdpLink, BlackholeWindowDropsOnlyInsideIt) {
    Line line({"--blackhole-after-ms", "600", "--blackhole-for-ms", "600"});
    std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> sent;  // number, time since start
    for (std::uint32_t i = 0; Clock::now() - line.started < 1'800ms; ++i) {
        line.client.send_to(line.port, numbered(i));
        sent.emplace_back(i,
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - line.started));
        std::this_thread::sleep_for(20ms);
    }
    std::set<std::uint32_t> got;
    for (const auto& p : line.target.drain(300ms)) got.insert(number_of(p.bytes));
    // Generous margins: the link's clock starts a little before we read its first line.
    for (const auto& [n, at] : sent) {
        // The window runs from 600 to 1,200 ms. Datagrams sent from 450 to 700 ms or from 1,050 to
        // 1,350 ms are not judged, since either outcome is possible near the edges.
        if (at < 450ms || at >= 1'350ms) {
            EXPECT_TRUE(got.count(n)) << "sent at " << at.count() << " ms";
        }
        if (at >= 700ms && at < 1'050ms) {
            EXPECT_FALSE(got.count(n)) << "sent at " << at.count() << " ms";
        }
    }
}

TEST(UdpLink, Sigusr1TogglesABlackhole) {
    Line line({});
    EXPECT_EQ(line.send_numbered(10).size(), 10u);
    ::kill(line.link->pid(), SIGUSR1);
    // Signals are handled asynchronously, so the test waits for the printed line before it sends
    // again.
    ASSERT_TRUE(line.link->wait_for_line("blackhole on", 5s));
    EXPECT_TRUE(line.send_numbered(10).empty());
    ::kill(line.link->pid(), SIGUSR1);
    ASSERT_TRUE(line.link->wait_for_line("blackhole off", 5s));
    EXPECT_EQ(line.send_numbered(10).size(), 10u);
}

TEST(UdpLink, DelayHoldsEveryDatagramAtLeastThatLong) {
    Line line({"--link", "delay=150ms"});
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto sent_at = Clock::now();
        line.client.send_to(line.port, numbered(i));
        const auto got = line.target.receive(5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(number_of(got->bytes), i);
        // Only a lower bound: a busy machine can lengthen the measured time but not shorten it.
        EXPECT_GE(got->at - sent_at, 150ms);
    }
}

TEST(UdpLink, ReorderAndJitterChangeTheOrderButLoseNothing) {
    Line line({"--link", "reorder=30%,jitter=2ms", "--seed", "3"});
    for (std::uint32_t i = 0; i < 100; ++i) {
        // Sent about 1 ms apart, less than the 2 ms jitter, so neighbours can overtake each other.
        line.client.send_to(line.port, numbered(i));
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::uint32_t> order;
    for (const auto& p : line.target.drain(300ms)) order.push_back(number_of(p.bytes));
    ASSERT_EQ(order.size(), 100u);
    // Together with the count above, 100 distinct numbers mean nothing was lost or duplicated.
    EXPECT_EQ(std::set<std::uint32_t>(order.begin(), order.end()).size(), 100u);
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
}

}  // namespace
}  // namespace orvik::test
