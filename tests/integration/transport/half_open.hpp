#pragma once
// Client Initial packets of handshakes that are never finished: each carries a real ClientHello,
// so a server keeps state for it and answers, and then nothing more comes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/identity.hpp"

namespace orvik::transport::test {

class HalfOpenInitials {
public:
    explicit HalfOpenInitials(const Identity& identity);
    ~HalfOpenInitials();
    HalfOpenInitials(const HalfOpenInitials&) = delete;
    HalfOpenInitials& operator=(const HalfOpenInitials&) = delete;

    // The first datagram of a fresh connection attempt (fresh connection ids each time); empty
    // when ngtcp2 or TLS refused to make one.
    std::vector<std::uint8_t> next(const std::string& alpn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A relay payload carrying one QUIC packet (kind byte, then the packet behind its 2-byte length).
std::vector<std::uint8_t> relay_bundle_of(const std::vector<std::uint8_t>& packet);

}  // namespace orvik::transport::test
