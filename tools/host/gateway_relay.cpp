#include "host/gateway_relay.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/socket_io.hpp"
#include "host/host_log.hpp"
#include "host/host_metrics.hpp"
#include "host/protocol.hpp"

namespace orvik::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::chrono::seconds kGatewayConnectTimeout{5};
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Left unzeroed: every stream takes two, and clearing them was a visible share of a short request.
std::unique_ptr<std::uint8_t[]> chunk_buffer() {
    return std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
}

// Thrown only between the two copy directions, so that the failure of one cancels the other.
struct RelayFault {
    std::string what;
};

asio::awaitable<void> stream_to_gateway(transport::RecvStream& recv, tcp::socket& socket) {
    const auto buf = chunk_buffer();
    YieldMeter meter;
    for (;;) {
        auto n = co_await recv.read_some(std::span(buf.get(), kChunkBytes));
        if (!n) throw RelayFault{"stream read failed: " + n.error().text()};
        if (*n == 0) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [ec, written] = co_await write_fully(socket, std::span<const std::uint8_t>(buf.get(), *n));
        if (ec) throw RelayFault{"gateway write failed: " + ec.message()};
        count_metric(host_metrics().bytes_to_gateway_total, written);
        co_await meter.add(written);
    }
}

asio::awaitable<void> gateway_to_stream(tcp::socket& socket, transport::SendStream& send) {
    const auto buf = chunk_buffer();
    YieldMeter meter;
    for (;;) {
        auto [ec, n] = co_await read_some_now(socket, std::span(buf.get(), kChunkBytes));
        if (ec == asio::error::eof) {
            if (auto st = co_await send.finish(); !st)
                throw RelayFault{"stream finish failed: " + st.error().text()};
            co_return;
        }
        if (ec) throw RelayFault{"gateway read failed: " + ec.message()};
        if (auto st = co_await send.write_all(std::span<const std::uint8_t>(buf.get(), n)); !st) {
            throw RelayFault{"stream write failed: " + st.error().text()};
        }
        count_metric(host_metrics().bytes_from_gateway_total, n);
        co_await meter.add(n);
    }
}

asio::awaitable<boost::system::error_code> connect_gateway(tcp::socket& socket,
                                                           const tcp::endpoint& gateway) {
    // Non-blocking from the start: the copy loops try each call at once first, and a socket that
    // already is needs no second switch when the connect starts.
    boost::system::error_code ec;
    socket.open(gateway.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return ec;
    asio::steady_timer timer(co_await asio::this_coro::executor, kGatewayConnectTimeout);
    auto first = co_await (socket.async_connect(gateway, kNoThrow) || timer.async_wait(kNoThrow));
    if (first.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(first));
}

std::string fault_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RelayFault& fault) {
        return fault.what;
    } catch (const std::exception& e) {
        return std::string("unexpected failure: ") + e.what();
    } catch (...) {
        return "unexpected failure";
    }
}

void abort_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);  // RST: the gateway learns of the abort
    socket.close(ignored);
}

}  // namespace

asio::awaitable<void> relay_to_gateway(transport::BiStream stream, tcp::endpoint gateway, std::string label) {
    count_metric(host_metrics().streams_total);
    const GaugeHold held(host_metrics().streams_open);
    std::string failure;
    try {
        tcp::socket socket(co_await asio::this_coro::executor);
        if (auto ec = co_await connect_gateway(socket, gateway)) {
            log_line("gateway_unreachable " + label + " error=" + ec.message());
            count_metric(host_metrics().gateway_unreachable_total);
            // An empty, finished stream: what was written before (the access reply) still arrives,
            // where a reset could discard it. Stopping the viewer's side only after our FIN is
            // acknowledged lets a request it wrote right away go through, so it reads the end of
            // the stream rather than a write error.
            co_await stream.send.finish();
            stream.recv.stop(kStreamGatewayUnreachable);
            co_return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        try {
            co_await (stream_to_gateway(stream.recv, socket) && gateway_to_stream(socket, stream.send));
            co_return;
        } catch (const RelayFault& fault) {
            failure = fault.what;
        } catch (const asio::multiple_exceptions& both) {
            // The direction that was cancelled failed too; the first failure is the cause.
            failure = fault_text(both.first_exception());
        }
        abort_socket(socket);
    } catch (const std::exception& e) {
        failure = std::string("unexpected failure: ") + e.what();
    }
    log_line("relay_failed " + label + " error=" + failure);
    count_metric(host_metrics().relay_failures_total);
    stream.send.reset(kStreamRelayFailed);
    stream.recv.stop(kStreamRelayFailed);
}

}  // namespace orvik::host
