#pragma once
// Which way packets to one peer go: its relay, or a direct UDP address that answered our pings.
// Pure bookkeeping, no I/O: the endpoint feeds it pongs and the clock, and sends the pings it asks
// for. Candidates come from the dialled address, the peer's offers and the pings it sends us.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "transport/constants.hpp"
#include "transport/path_messages.hpp"

namespace orvik::transport::detail {

class PeerPath {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    struct Ping {
        boost::asio::ip::udp::endpoint to;
        TxId txid;
    };

    // The relay to reach the peer through (as dialled, or where the peer reached us); empty: none.
    std::string relay_url;

    // True when the address is new.
    bool add_candidate(const boost::asio::ip::udp::endpoint& addr);
    // The pings due now; each is remembered until its pong comes or it expires.
    std::vector<Ping> due_pings(Time now);
    // A pong for `txid` arrived from `from`, naming the answering process's instance value if it
    // has one. True when the direct path changed.
    bool on_pong(const TxId& txid, const boost::asio::ip::udp::endpoint& from, Time now,
                 std::optional<std::uint64_t> instance = std::nullopt);
    // True once after an answer came from another instance than the one that answered before:
    // the peer process started again, and connections to the old one are dead.
    bool take_restart() { return std::exchange(restarted_, false); }
    // True once after the first instance value came: a connection made before it may be with an
    // earlier process than the one that answered (one killed before its first pong).
    bool take_first_instance() { return std::exchange(first_instance_, false); }
    // Drops a direct path that stopped answering. True when the direct path changed.
    bool expire(Time now);

    const std::optional<boost::asio::ip::udp::endpoint>& direct() const { return direct_; }
    bool offer_due(Time now) const;
    void offer_sent(Time now) { last_offer_ = now; }
    bool offered_within(Time now, Clock::duration d) const { return last_offer_ && now - *last_offer_ < d; }

private:
    struct Candidate {
        boost::asio::ip::udp::endpoint addr;
        std::optional<Time> last_ping, last_pong;
        Clock::duration rtt{};
    };
    struct Pending {
        TxId txid;
        boost::asio::ip::udp::endpoint to;
        Time sent;
    };

    Candidate* find(const boost::asio::ip::udp::endpoint& addr);
    bool trusted(const Candidate& c, Time now) const;
    static std::chrono::milliseconds keep_interval(const Candidate& c);

    std::vector<Candidate> candidates_;
    std::vector<Pending> pending_;
    std::optional<boost::asio::ip::udp::endpoint> direct_;
    std::optional<Time> last_offer_;
    std::optional<std::uint64_t> instance_;
    bool restarted_ = false;
    bool first_instance_ = false;
};

}  // namespace orvik::transport::detail
