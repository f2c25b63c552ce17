// RelayClient's UDP carrier: the cookie and registration exchange, then one datagram per packet
// each way, Pings that keep NAT bindings alive and show the relay still answers.

#include <algorithm>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/relay/relay_bundle.hpp"
#include "transport/relay/relay_client.hpp"

namespace orvik::transport::relay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// GCC 12 miscompiles a co_await inside a condition and temporaries inside a co_await expression;
// neither appears here (see relay_client.cpp).
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr int kSocketBuffer = 4 * 1024 * 1024;

bool cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

bool transient(const boost::system::error_code& ec) {
    // An ICMP error from an earlier datagram (a relay restarting, a filter): UDP carries on. Winsock
    // reports a port unreachable as a reset.
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

// Forgets the auto round when it ends, also by an exception.
template <class T>
struct PointerReset {
    T*& slot;
    ~PointerReset() { slot = nullptr; }
};

// Forgets close()'s hook when the attempt ends.
struct HookReset {
    std::function<void()>& slot;
    ~HookReset() { slot = nullptr; }
};

}  // namespace

asio::awaitable<Result<Datagram>> RelayClient::udp_ask(udp::socket& socket,
                                                       const std::vector<std::uint8_t>& request,
                                                       DatagramType want, std::vector<std::uint8_t>& buffer) {
    asio::steady_timer timer(strand_);
    for (int attempt = 0; attempt < kUdpTries; ++attempt) {
        boost::system::error_code sec;
        socket.send(asio::buffer(request), 0, sec);
        timer.expires_after(config_.udp_answer_deadline);
        for (;;) {
            auto receive = socket.async_receive(asio::buffer(buffer), nothrow);
            auto wait = timer.async_wait(nothrow);
            auto got = co_await (std::move(receive) || std::move(wait));
            if (closed_) co_return Error("relay client closed");
            if (got.index() == 1) break;  // no answer in time: ask again
            auto [ec, n] = std::get<0>(got);
            if (ec) {
                if (transient(ec) || ec == asio::error::message_size) continue;
                co_return Error("UDP to " + config_.url + " failed", Error(ec.message()));
            }
            auto d = decode_datagram({buffer.data(), n});
            if (!d) continue;  // not ours, or damaged: keep listening
            if (d->type == DatagramType::Refused)
                co_return Error("relay " + config_.url + " refused us over UDP", Error(d->reason));
            if (d->type == want) co_return std::move(*d);
        }
    }
    co_return Error("no answer over UDP from " + config_.url);
}

asio::awaitable<Status> RelayClient::udp_register(udp::socket& socket, std::function<void()>& abort_slot,
                                                  RaceState* race) {
    udp::resolver resolver(strand_);
    abort_slot = [&resolver] { resolver.cancel(); };
    auto [rec, endpoints] = co_await resolver.async_resolve(url_.host, url_.port, nothrow);
    abort_slot = nullptr;
    if (closed_) co_return Error("relay client closed");
    if (rec || endpoints.empty()) co_return Error("cannot resolve " + url_.host, Error(rec.message()));
    const udp::endpoint relay = endpoints.begin()->endpoint();

    boost::system::error_code ec;
    socket.open(relay.protocol(), ec);
    // Connected: the kernel drops datagrams from anyone but the relay's address.
    if (!ec) socket.connect(relay, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return Error("cannot open UDP to " + config_.url, Error(ec.message()));
    // Bursts from several peers at once must not overflow the kernel's default buffers.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
    abort_slot = [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    const HookReset reset{abort_slot};

    std::vector<std::uint8_t> buffer(kMaxUdpDatagram + 1);
    auto cookie = co_await udp_ask(socket, encode_hello(), DatagramType::Cookie, buffer);
    if (!cookie) co_return std::move(cookie).error();
    if (race != nullptr) {
        race->answered = true;
        if (race->tcp_auth_sent) co_return Error("the relay is being reached over TCP");
        race->udp_register_sent = true;
    }
    Registration registration;
    registration.cookie = cookie->cookie;
    registration.node = config_.node_id;
    registration.host = url_.host_header;
    registration.signature = config_.sign(udp_auth_message(registration.cookie, url_.host_header));
    auto registered =
        co_await udp_ask(socket, encode_register(registration), DatagramType::Registered, buffer);
    if (!registered) co_return std::move(registered).error();

    std::lock_guard lock(mutex_);
    observed_ = udp::endpoint(registered->observed.address, registered->observed.port);
    local_.reset();
    udp_token_ = registered->token;
    last_error_.clear();
    udp_loopback_.store(relay.address().is_loopback(), std::memory_order_release);
    co_return ok_status();
}

asio::awaitable<Status> RelayClient::connect_udp_once(UdpEnd& end) {
    end = UdpEnd::NoAnswer;
    udp::socket socket(strand_);
    auto registered = co_await udp_register(socket, abort_current_, nullptr);
    if (!registered) co_return registered;
    co_return co_await udp_serve(socket, end);
}

asio::awaitable<Status> RelayClient::connect_auto_once(UdpEnd& end, bool& used_udp) {
    end = UdpEnd::NoAnswer;
    used_udp = false;
    udp::socket socket(strand_);
    RaceState race;
    race_ = &race;
    const PointerReset<RaceState> reset{race_};
    auto raced = co_await (tcp_after_head_start(race) || udp_probe(socket, race));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    // UDP registered us; a TCP attempt, closed before its Auth, left nothing at the relay.
    used_udp = true;
    co_return co_await udp_serve(socket, end);
}

asio::awaitable<Status> RelayClient::tcp_after_head_start(RaceState& race) {
    co_await asio::this_coro::throw_if_cancelled(false);
    race_timer_.expires_after(config_.udp_head_start);
    for (;;) {
        co_await race_timer_.async_wait(nothrow);
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs) || closed_) co_return Error("relay client closed");
        // The relay answered over UDP: its registration is one round trip away, unless it fails.
        if (!race.answered || race.udp_failed) break;
        race_timer_.expires_at(Clock::time_point::max());
    }
    co_return co_await connect_once();
}

asio::awaitable<bool> RelayClient::tcp_may_authenticate() {
    if (race_ == nullptr) co_return true;
    // UDP's Register is out: its answer decides, and the relay must not see both. The round's
    // cancellation may have come while an earlier step finished anyway, so it is looked at first.
    while (race_ != nullptr && race_->udp_register_sent && !race_->udp_failed) {
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs) || closed_ || race_->udp_registered) co_return false;
        race_timer_.expires_at(Clock::time_point::max());
        co_await race_timer_.async_wait(nothrow);
    }
    if (race_ != nullptr) race_->tcp_auth_sent = true;
    co_return true;
}

asio::awaitable<Status> RelayClient::udp_probe(udp::socket& socket, RaceState& race) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto registered = co_await udp_register(socket, abort_probe_, &race);
    if (registered) {
        race.udp_registered = true;
        race_timer_.cancel();
        if (abort_current_) abort_current_();
        co_return ok_status();
    }
    // Not this round: TCP goes ahead at once, and this side waits until that round ends.
    race.udp_failed = true;
    race_timer_.cancel();
    asio::steady_timer never(strand_);
    never.expires_at(Clock::time_point::max());
    co_await never.async_wait(nothrow);
    co_return std::move(registered).error();
}

asio::awaitable<Status> RelayClient::udp_serve(udp::socket& socket, UdpEnd& end) {
    on_udp_.store(true, std::memory_order_release);
    end = UdpEnd::Lost;
    last_rx_ = Clock::now();
    last_ping_ = last_rx_;
    connects_.fetch_add(1, std::memory_order_relaxed);
    udp_connects_.fetch_add(1, std::memory_order_relaxed);
    set_connected(true);
    if (on_connected_) on_connected_();
    abort_current_ = [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    const HookReset reset{abort_current_};
    auto ended = co_await (udp_read_loop(socket, end) || udp_write_loop(socket) || udp_watchdog());
    co_return std::visit([](auto& st) { return std::move(st); }, ended);
}

asio::awaitable<Status> RelayClient::udp_read_loop(udp::socket& socket, UdpEnd& end) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Token token{};
    {
        std::lock_guard lock(mutex_);
        token = udp_token_;
    }
    std::vector<std::uint8_t> buffer(kMaxUdpDatagram + 1);
    for (;;) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), nothrow);
        // Whatever else is waiting is taken without another trip through the event loop.
        for (;;) {
            if (ec) {
                if (ec == asio::error::would_block) break;
                if (!transient(ec) && ec != asio::error::message_size)
                    co_return Error("UDP from " + config_.url + " failed", Error(ec.message()));
            } else if (auto d = decode_datagram({buffer.data(), n}); d && d->token == token) {
                last_rx_ = Clock::now();
                switch (d->type) {
                    case DatagramType::Recv:
                        received_.fetch_add(1, std::memory_order_relaxed);
                        if (on_datagram_) on_datagram_(d->node, d->payload);
                        break;
                    case DatagramType::PeerGone:
                        if (on_peer_gone_) on_peer_gone_(d->node);
                        break;
                    case DatagramType::Unknown:
                        end = UdpEnd::Forgotten;
                        co_return Error("relay " + config_.url + " no longer knows our UDP registration");
                    default:
                        break;  // Pong and the rest: a sign of life only
                }
            }
            if (closed_) co_return Error("relay client closed");
            n = socket.receive(asio::buffer(buffer), 0, ec);
        }
    }
}

asio::awaitable<Status> RelayClient::udp_write_loop(udp::socket& socket) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<std::uint8_t> frame;
    bool datagram = false;
    for (;;) {
        auto next = co_await next_frame(frame, datagram);
        if (!next) co_return next;
        for (;;) {
            boost::system::error_code ec;
            socket.send(asio::buffer(frame), 0, ec);
            if (ec == asio::error::would_block) {
                auto [wec] = co_await socket.async_wait(udp::socket::wait_write, nothrow);
                if (wec || closed_) {
                    if (datagram) left_frames_.fetch_add(1, std::memory_order_relaxed);
                    co_return Error("relay client closed");
                }
                continue;
            }
            // Any other failure loses this datagram only, as the network would.
            if (datagram && !ec) sent_.fetch_add(1, std::memory_order_relaxed);
            if (datagram && ec) dropped_.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        if (datagram) datagram_left(frame);
        frame.clear();
    }
}

asio::awaitable<Status> RelayClient::udp_watchdog() {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto interval = config_.udp_ping_interval;
    const auto tick = std::clamp<std::chrono::milliseconds>(interval / 4, std::chrono::milliseconds(20),
                                                            std::chrono::milliseconds(500));
    Token token{};
    {
        std::lock_guard lock(mutex_);
        token = udp_token_;
    }
    asio::steady_timer timer(strand_);
    std::uint64_t counter = 0;
    for (;;) {
        timer.expires_after(tick);
        co_await timer.async_wait(nothrow);
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs) || closed_) co_return Error("relay client closed");
        const auto now = Clock::now();
        if (now - last_rx_ >= config_.udp_silence) {
            co_return Error("relay " + config_.url + " silent over UDP for " +
                            std::to_string(config_.udp_silence.count()) + " ms");
        }
        // Always, busy or not: the Pong shows our datagrams still arrive, and the NAT stays open.
        if (now - last_ping_ >= interval) {
            PingData data{};
            ++counter;
            std::memcpy(data.data(), &counter, data.size());
            push_control(encode_udp_ping(DatagramType::Ping, token, data));
            last_ping_ = now;
        }
    }
}

bool RelayClient::queue_udp_packets(const NodeId& dst, std::span<const std::uint8_t> data,
                                    std::size_t segment) {
    // Each packet alone, as a bundle of one, so a peer on either carrier reads it the same way.
    bool all = true;
    while (!data.empty()) {
        const std::size_t len = std::min(segment, data.size());
        const auto packet = data.first(len);
        data = data.subspan(len);
        const std::size_t size = kAddressedHeader + 1 + kBundleLengthSize + len;
        if (len + 1 + kBundleLengthSize > kMaxUdpPayload || queue_.size() >= config_.queue_frames ||
            queued_bytes_ + size > config_.queue_bytes) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            all = false;
            continue;
        }
        const std::array<std::uint8_t, 3> prefix{kBundleKind, static_cast<std::uint8_t>(len >> 8),
                                                 static_cast<std::uint8_t>(len & 0xff)};
        std::vector<std::uint8_t> frame = take_spare();
        encode_udp_addressed(DatagramType::Send, udp_token_, dst, prefix, packet, frame);
        queue_.push_back(std::move(frame));
        ++queued_frames_;
        queued_bytes_ += size;
    }
    tail_bundle_ = false;
    return all;
}

}  // namespace orvik::transport::relay
