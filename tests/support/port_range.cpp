#include "support/port_range.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvik::test {
namespace {

// Below this are ports that services on the machine are likely to use.
constexpr unsigned kLowestCandidate = 10000;

// The kernel's ephemeral range for outgoing connections, from its text form ("32768\t60999").
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_ephemeral_range(const std::string& text) {
    std::istringstream in(text);
    unsigned low = 0, high = 0;
    if (!(in >> low >> high) || low == 0 || low > high || high > 65535) return std::nullopt;
    return std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(low),
                                                   static_cast<std::uint16_t>(high)};
}

bool can_bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::pair<std::uint16_t, std::uint16_t> ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    std::stringstream text;
    text << in.rdbuf();
    // Linux's default when the file cannot be read.
    return parse_ephemeral_range(text.str()).value_or(std::pair<std::uint16_t, std::uint16_t>{32768, 60999});
}

}  // namespace

std::uint16_t free_port_range(unsigned count) {
    const auto [low, high] = ephemeral_range();
    // Every start whose range stays clear of the ephemeral one, on either side of it.
    std::vector<std::pair<unsigned, unsigned>> spans;  // [first start, last start]
    if (low > kLowestCandidate + count) spans.emplace_back(kLowestCandidate, low - count);
    if (high + 1u + count <= 65536u) spans.emplace_back(high + 1u, 65536u - count);
    if (spans.empty()) throw std::runtime_error("no ports outside the ephemeral range");

    // A random start keeps two test processes running side by side off each other's ranges.
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto& [first, last] = spans[random() % spans.size()];
        const unsigned base = std::uniform_int_distribution<unsigned>(first, last)(random);
        bool all_free = true;
        for (unsigned p = base; p < base + count && all_free; ++p)
            all_free = can_bind(static_cast<std::uint16_t>(p));
        if (all_free) return static_cast<std::uint16_t>(base);
    }
    throw std::runtime_error("no free port range outside the ephemeral range");
}

}  // namespace orvik::test
