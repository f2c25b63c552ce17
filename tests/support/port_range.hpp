#pragma once

#include <cstdint>

namespace orvik::test {

// The first of `count` consecutive TCP ports on 127.0.0.1 that could all be bound at the moment of
// the call and lie outside the kernel's ephemeral range. A test that expects a port after another
// to be free needs this: a port the kernel just handed out (free_tcp_port) has neighbours the next
// outgoing connection on the machine is likely to take. Throws when no such range is found.
std::uint16_t free_port_range(unsigned count);

}  // namespace orvik::test
