#pragma once
// Which user of this machine owns the other end of a loopback TCP connection we accepted.

#include <array>
#include <cstdint>

#include "common/error.hpp"

namespace orvik::platform {

// One end of a TCP connection: address in network byte order (IPv4 in the first four bytes).
struct TcpEnd {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

// Whether the socket at `peer`, connected to our `local`, belongs to the user this process runs
// as. An error when its owner cannot be learnt (the peer already gone included). One system query,
// no table scan on Linux.
Result<bool> peer_is_same_user(const TcpEnd& local, const TcpEnd& peer);

}  // namespace orvik::platform
