#pragma once
// Stateless resets (RFC 9000 10.3): tokens that depend only on the node key and the connection id,
// so a host restarted with the same key still ends connections of its previous run; answers that
// are rate limited and always shorter than what caused them; and the probe that draws one.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvik::transport::detail {

class StatelessReset {
public:
    explicit StatelessReset(std::span<const std::uint8_t, 32> seed);
    ~StatelessReset();
    StatelessReset(const StatelessReset&) = delete;
    StatelessReset& operator=(const StatelessReset&) = delete;

    // The token for one of our connection ids (NGTCP2_STATELESS_RESET_TOKENLEN bytes at `out`).
    void token(const ngtcp2_cid& cid, std::uint8_t* out) const;
    // A reset answering a packet of `packet_len` bytes that named our unknown connection id `dcid`:
    // its length in `out`, or 0 when none may go (packet too short, rate limit reached).
    std::size_t answer(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> dcid,
                       std::size_t packet_len, ngtcp2_tstamp now);

private:
    std::array<std::uint8_t, 32> secret_{};
    double tokens_;
    ngtcp2_tstamp refill_at_ = 0;
};

// A short-header packet for the peer's connection id `dcid`, random otherwise, filling `out`:
// a peer that no longer knows the connection answers it with a stateless reset, one that does
// drops it as undecryptable. False when the id does not fit.
bool write_reset_probe(std::span<std::uint8_t> out, const ngtcp2_cid& dcid);

}  // namespace orvik::transport::detail
