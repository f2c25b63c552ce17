// orvik-relay's UDP carrier: cookies for Hellos, registrations from sources that proved themselves,
// datagrams forwarded one packet each, Pongs, and registrations that expire when they fall silent.

#include <algorithm>
#include <cstdio>

#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_peer.hpp"
#include "relay_server.hpp"

namespace orvik::relay_server {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace transport::relay;

// Errors come back as a value in the awaited tuple instead of being thrown, so a cancelled wait or
// closed socket is something the loops can test rather than an exception that ends the coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Datagrams read in one wake-up before the writer and timers get a turn.
constexpr int kReadBurst = 64;
constexpr int kSocketBuffer = 8 * 1024 * 1024;

}  // namespace

// Binds UDP to the address and port that local_endpoint() reports, so that endpoint must exist
// before this is called. The members are filled only after the bind succeeds; an empty udp_socket_
// is how the other methods know that UDP is off.
Status RelayServer::open_udp() {
    const auto tcp_ep = local_endpoint();
    const udp::endpoint ep(tcp_ep.address(), tcp_ep.port());
    udp::socket socket(io_);
    boost::system::error_code ec;
    const auto where = endpoint_text(ep.address(), ep.port());
    if (socket.open(ep.protocol(), ec); ec)
        return Error("cannot listen on UDP " + where, Error(ec.message()));
    if (socket.bind(ep, ec); ec) return Error("cannot listen on UDP " + where, Error(ec.message()));
    // The read and write loops also call receive_from and send_to directly; non-blocking mode
    // makes those return would_block instead of stalling every coroutine on this thread.
    socket.non_blocking(true, ec);
    // A burst for many nodes at once must not overflow the kernel's default buffers.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
    udp_socket_.emplace(std::move(socket));
    udp_wake_.emplace(io_);
    udp_expiry_timer_.emplace(io_);
    return ok_status();
}

// Gives nullopt both when UDP was never opened and after stop_udp, when the optional still holds a
// socket but the closed socket reports an error.
std::optional<udp::endpoint> RelayServer::udp_endpoint() const {
    if (!udp_socket_) return std::nullopt;
    boost::system::error_code ec;
    const auto ep = udp_socket_->local_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
}

void RelayServer::start_udp() {
    if (!udp_socket_) return;
    asio::co_spawn(io_, udp_read_loop(), asio::detached);
    asio::co_spawn(io_, udp_write_loop(), asio::detached);
    asio::co_spawn(io_, udp_expiry_loop(), asio::detached);
}

// Cancelling the timers only wakes the write and expiry loops; they leave by testing stopping_,
// which is not set here, so it must be true before they resume.
void RelayServer::stop_udp() {
    if (!udp_socket_) return;
    boost::system::error_code ec;
    udp_socket_->close(ec);
    udp_wake_->cancel();
    udp_expiry_timer_->cancel();
    for (auto& [ep, peer] : udp_peers_) {
        unregister_peer(*peer);
        release_queue(*peer);
        peer->closing = true;
    }
    udp_peers_.clear();
    udp_ready_.clear();
}

asio::awaitable<void> RelayServer::udp_read_loop() {
    // The extra byte lets a datagram over the limit show up as longer than kMaxUdpDatagram instead
    // of being cut to a length that looks legal.
    std::vector<std::uint8_t> buffer(kMaxUdpDatagram + 1);
    udp::endpoint from;
    while (!stopping_) {
        auto [ec, n] = co_await udp_socket_->async_receive_from(asio::buffer(buffer), from, nothrow);
        for (int i = 0; i < kReadBurst && !stopping_; ++i) {
            // The socket is drained, so go back to the awaiting receive.
            if (ec == asio::error::would_block) break;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            // Other errors (an ICMP report for an earlier datagram) concern one datagram only.
            if (!ec) on_udp_datagram(from, {buffer.data(), n});
            n = udp_socket_->receive_from(asio::buffer(buffer), from, 0, ec);
        }
    }
}

void RelayServer::on_udp_datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
    auto d = decode_datagram(bytes);
    if (!d) {
        ++metrics_.udp_malformed_total;
        return;
    }
    switch (d->type) {
        case DatagramType::Hello: {
            // Cookie time is whole seconds since started_. on_udp_register measures from the same
            // origin, and the two must stay in step or cookies would be checked against the wrong
            // time.
            const auto now_s =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
            udp_send_now(from, encode_cookie(cookies_.make(from, static_cast<std::uint64_t>(now_s))));
            ++metrics_.udp_cookies_sent_total;
            return;
        }
        case DatagramType::Register:
            on_udp_register(from, *d);
            return;
        case DatagramType::Send:
        case DatagramType::Ping: {
            const auto it = udp_peers_.find(from);
            // An unknown address and a wrong token get the same answer. sodium_memcmp takes the
            // same time wherever the bytes differ, so timing does not reveal how much of a token
            // matched.
            if (it == udp_peers_.end() ||
                sodium_memcmp(it->second->token.data(), d->token.data(), d->token.size()) != 0) {
                // Shorter than what it answers, so a forged source gains nothing; the node registers again.
                ++metrics_.udp_unknown_total;
                udp_send_now(from, encode_unknown(d->token));
                return;
            }
            Peer& peer = *it->second;
            const auto now = Clock::now();
            // Refreshed only after the token matched, so forged datagrams cannot keep a
            // registration alive, and before the budget check, so a node over its budget still
            // counts as present.
            peer.last_rx = now;
            if (d->type == DatagramType::Ping) {
                udp_send_now(from, encode_udp_ping(DatagramType::Pong, peer.token, d->ping));
                return;
            }
            // Only Sends are charged, since Pings were answered above. A Send over budget is
            // dropped without a reply.
            if (!peer.budget.take(now)) {
                ++metrics_.udp_over_budget_total;
                return;
            }
            forward(peer, d->node, d->payload);
            return;
        }
        default:
            ++metrics_.udp_malformed_total;  // a type only the relay sends
            return;
    }
}

// The checks run in order: cookie, signature, repeated Register, capacity, replacement. A source
// without a valid cookie gets no answer at all and never reaches the signature check.
void RelayServer::on_udp_register(const udp::endpoint& from, const Datagram& d) {
    const auto now = Clock::now();
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
    // Only a source that received our cookie can name it: nobody registers an address it does not hold.
    if (!cookies_.check(d.cookie, from, static_cast<std::uint64_t>(now_s))) {
        ++metrics_.udp_unproven_total;
        return;
    }
    const std::string remote = endpoint_text(from.address(), from.port());
    const Auth auth{d.node, d.signature};
    // The signed message includes the cookie, so a signature made for one cookie does not verify
    // with another.
    if (!verify_auth(auth, udp_auth_message(d.cookie, d.host))) {
        ++metrics_.auth_failures_total;
        std::fprintf(stderr, "orvik-relay: %s udp: refused: bad signature\n", remote.c_str());
        udp_send_now(from, encode_udp_refused("bad signature"));
        return;
    }
    const Welcome seen{from.address(), from.port()};
    const auto it = udp_peers_.find(from);
    if (it != udp_peers_.end() && it->second->id == d.node) {
        // A Register sent again because our answer was lost: the same registration, answered again.
        it->second->last_rx = now;
        udp_send_now(from, encode_registered(it->second->token, seen));
        return;
    }
    // Both carriers share one limit: with a maximum of 100, 60 connections and 40 UDP peers refuse
    // the next newcomer. A node replacing another at the same address is exempt because the map
    // does not grow.
    if (it == udp_peers_.end() && metrics_.connections + udp_peers_.size() >= config_.max_connections) {
        ++metrics_.connections_refused_total;
        udp_send_now(from, encode_udp_refused("relay full: at most " +
                                              std::to_string(config_.max_connections) + " connections"));
        return;
    }
    if (it != udp_peers_.end()) {
        // Another node now at this address (a restarted process with a new key).
        auto old = it->second;
        log(*old, "replaced at its address by node " + node_id_short(d.node));
        // This erases the map entry that it points to; old is a separate shared_ptr that keeps the
        // Peer alive for unregister_peer.
        forget_udp(*old);
        unregister_peer(*old);
    }
    auto peer = std::make_shared<Peer>(io_.get_executor());
    peer->serial = next_connection_++;
    peer->udp = true;
    peer->udp_remote = from;
    peer->remote = remote + " udp";
    peer->id = d.node;
    randombytes_buf(peer->token.data(), peer->token.size());
    peer->budget = PacketBudget(config_.udp_packet_budget, now);
    peer->last_rx = now;
    register_peer(peer);
    udp_peers_[from] = peer;
    udp_send_now(from, encode_registered(peer->token, seen));
    log(*peer, "registered");
}

// Does not call unregister_peer, which the callers here do themselves. They must also hold a
// shared_ptr, since the erase may drop the map's reference. The pointer comparison spares a newer
// registration that has taken over the same address.
void RelayServer::forget_udp(Peer& peer) {
    peer.closing = true;
    release_queue(peer);
    const auto it = udp_peers_.find(peer.udp_remote);
    if (it != udp_peers_.end() && it->second.get() == &peer) udp_peers_.erase(it);
}

// Bypasses the peer queues and ignores errors: an answer that cannot be sent at once is lost.
void RelayServer::udp_send_now(const udp::endpoint& to, const std::vector<std::uint8_t>& datagram) {
    boost::system::error_code ec;
    udp_socket_->send_to(asio::buffer(datagram), to, 0, ec);
}

// The udp_ready flag keeps a peer in udp_ready_ at most once however many frames it has queued;
// the writer clears it when it takes the peer out.
void RelayServer::udp_mark_ready(const std::shared_ptr<Peer>& peer) {
    if (peer->udp_ready) return;
    peer->udp_ready = true;
    udp_ready_.push_back(peer);
    if (udp_writer_waiting_) udp_wake_->cancel();
}

asio::awaitable<void> RelayServer::udp_write_loop() {
    while (!stopping_) {
        if (udp_ready_.empty()) {
            udp_writer_waiting_ = true;
            // The timer serves as a wake-up signal: it never expires by itself, and udp_mark_ready
            // or stop_udp cancels it.
            udp_wake_->expires_at(Clock::time_point::max());
            co_await udp_wake_->async_wait(nothrow);
            udp_writer_waiting_ = false;
            continue;
        }
        // One datagram per node in turn, so a busy node cannot hold back the others.
        auto peer = std::move(udp_ready_.front());
        udp_ready_.pop_front();
        peer->udp_ready = false;
        // A peer can be forgotten or have its queue released while it sits in udp_ready_, so both
        // are tested again here.
        if (peer->closing || peer->queue.empty()) continue;
        // The frame is moved out before sending because the queue may be released during the wait
        // below. Its bytes stay counted until the send is over.
        auto frame = std::move(peer->queue.front());
        peer->queue.pop_front();
        for (;;) {
            boost::system::error_code ec;
            udp_socket_->send_to(asio::buffer(frame), peer->udp_remote, 0, ec);
            if (ec == asio::error::would_block) {
                // A full socket buffer delays this same frame until the socket is writable. If the
                // wait fails or the relay is stopping, the frame is dropped and not counted as
                // sent.
                auto [wec] = co_await udp_socket_->async_wait(udp::socket::wait_write, nothrow);
                if (!wec && !stopping_) continue;
            }
            if (!ec) ++metrics_.udp_sent_total;
            break;
        }
        // A registration forgotten while we waited released its queue already.
        if (!peer->closing) {
            // The std::min keeps the unsigned counters from wrapping below zero.
            peer->queued_bytes -= std::min(peer->queued_bytes, frame.size());
            metrics_.queued_bytes -= std::min<std::uint64_t>(metrics_.queued_bytes, frame.size());
            // The peer rejoins at the back: if A has three frames and B one, the order is A, B, A,
            // A.
            if (!peer->queue.empty()) udp_mark_ready(peer);
        }
        if (spare_frames_.size() < 64) spare_frames_.push_back(std::move(frame));
    }
}

asio::awaitable<void> RelayServer::udp_expiry_loop() {
    const auto idle = config_.idle_timeout;
    // Checks four times per idle period, within limits: 2000 ms gives a 500 ms tick, 60 ms is
    // raised to 20 and 30000 ms is held to 1000. A silent peer therefore goes up to about one tick
    // after its timeout.
    const auto tick = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(20),
                                                            std::chrono::milliseconds(1'000));
    while (!stopping_) {
        udp_expiry_timer_->expires_after(tick);
        co_await udp_expiry_timer_->async_wait(nothrow);
        if (stopping_) break;
        const auto now = Clock::now();
        // Collected first because forget_udp erases from udp_peers_, which would break the loop
        // over it. The shared_ptrs also keep each peer alive until unregister_peer returns.
        std::vector<std::shared_ptr<Peer>> silent;
        for (const auto& [ep, peer] : udp_peers_) {
            if (now - peer->last_rx >= idle) silent.push_back(peer);
        }
        for (const auto& peer : silent) {
            log(*peer, "expired: silent for " + std::to_string(idle.count()) + " ms");
            ++metrics_.udp_expired_total;
            forget_udp(*peer);
            unregister_peer(*peer);
        }
    }
}

}  // namespace orvik::relay_server
