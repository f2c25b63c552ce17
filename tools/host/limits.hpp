#pragma once
// What a connection may hold on the host before it has presented a valid credential. A stranger
// gets only what the access exchange needs; the transport's usual limits come with the grant.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvik::host {

// Streams a peer may have open at once before the grant: the exchange's own, and one more that
// waits for the decision (a viewer opens its streams one after the other, so it never needs it).
inline constexpr std::uint64_t kStreamsBeforeGrant = 2;
// Bytes a peer may send before the grant, over all its streams: a request is at most 1027.
inline constexpr std::uint64_t kWindowBeforeGrant = 16 * 1024;
// Connections waiting for their exchange, from one source address (or one relay) and in all.
inline constexpr std::size_t kPendingPerSource = 8;
inline constexpr std::size_t kPendingTotal = 32;
// How often granted connections are checked against revocations and expiry.
inline constexpr std::chrono::milliseconds kAccessRecheck{1000};

}  // namespace orvik::host
