#include "tunnel/local_proxy.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/socket_io.hpp"
#include "log/event_log.hpp"
#include "platform/listener_rebind.hpp"
#include "tunnel/browser_request_gate.hpp"
#include "tunnel/host_stream.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct TrafficCounters {
    std::atomic<std::uint64_t> quic_read{0};
    std::atomic<std::uint64_t> browser_written{0};
};

// `refusal` set by the other direction: the browser's write side stays open for the answer. The
// host's first bytes tell the check whether an upgrade it waits for was granted, before the browser
// sees them and starts to speak the other protocol.
asio::awaitable<void> copy_host_to_browser(transport::RecvStream& from, tcp::socket& to,
                                           TrafficCounters& counters, RequestStreamCheck& check,
                                           const std::optional<Refusal>& refusal) {
    static_assert(kBrowserWriteBytes % kRelayCopyBytes == 0);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBrowserWriteBytes);
    YieldMeter meter;
    SwitchWatch watch;
    for (bool ended = false; !ended;) {
        // Waits for the first chunk only; the rest is what the stream already holds.
        auto n = co_await from.read_some(std::span(buffer.get(), kRelayCopyBytes));
        if (!n.ok() || *n == 0) break;
        std::size_t filled = *n;
        while (filled + kRelayCopyBytes <= kBrowserWriteBytes) {
            auto more = from.try_read_some(std::span(buffer.get() + filled, kRelayCopyBytes));
            if (!more) break;
            // The end (or a failure) of the stream still lets the bytes before it through.
            if (!more->ok() || **more == 0) {
                ended = true;
                break;
            }
            filled += **more;
        }
        counters.quic_read += filled;
        if (!watch.decided()) {
            if (const auto switched = watch.feed({reinterpret_cast<const char*>(buffer.get()), filled}))
                check.host_answered(*switched);
        }
        auto [ec, written] = co_await write_fully(to, std::span<const std::uint8_t>(buffer.get(), filled));
        counters.browser_written += written;
        if (ec) break;
        co_await meter.add(written);
    }
    boost::system::error_code ignored;
    if (!refusal) to.shutdown(tcp::socket::shutdown_send, ignored);
    from.stop(0);
}

asio::awaitable<void> copy_browser_to_host(tcp::socket& from, transport::SendStream& to,
                                           transport::RecvStream& host_recv, RequestStreamCheck& check,
                                           std::optional<Refusal>& refusal, const std::string& host_id_text) {
    refusal = co_await copy_checked_browser_to_host(from, to, host_recv, check, host_id_text);
}

std::string traffic_fields(const TrafficCounters& counters) {
    const std::uint64_t read = counters.quic_read, written = counters.browser_written;
    const std::uint64_t backlog = read > written ? read - written : 0;
    return "quic_read=" + std::to_string(read) + " browser_written=" + std::to_string(written) +
           " backlog=" + std::to_string(backlog);
}

// Runs until cancelled: the relay cancels it once both directions have ended.
asio::awaitable<void> report_traffic(const TrafficCounters& counters) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kTrafficReportInterval);
        auto [ec] = co_await timer.async_wait(kNoThrow);
        if (ec) co_return;
        if (counters.quic_read == 0) continue;
        const std::string fields = traffic_fields(counters);
        write_log_line("proxy_traffic " + fields);
        write_stderr_line(fields);
    }
}

}  // namespace

Result<LocalProxy> bind_local_proxy(asio::any_io_executor executor, std::uint16_t requested_port) {
    // Port 0 would make the system pick a port we could not report truthfully as "requested".
    if (requested_port == 0) return Error("本地代理端口不能为 0");
    const std::uint32_t last =
        std::min<std::uint32_t>(requested_port + kProxyPortCandidates - 1, kProxyHighestPort);
    for (std::uint32_t port = requested_port; port <= last; ++port) {
        tcp::acceptor listener(executor);
        boost::system::error_code ec;
        listener.open(tcp::v4(), ec);
        if (ec) return Error("创建本地代理 socket 失败", Error(ec.message()));
        platform::allow_quick_rebind(listener);
        listener.set_option(asio::socket_base::send_buffer_size(kBrowserSendBuffer), ec);
        if (ec) return Error("设置浏览器 TCP 发送缓冲失败", Error(ec.message()));
        asio::socket_base::send_buffer_size actual;
        listener.get_option(actual, ec);
        if (ec) return Error("读取浏览器 TCP 发送缓冲失败", Error(ec.message()));
        listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)), ec);
        if (ec) continue;
        listener.listen(kProxyBacklog, ec);
        if (ec) continue;
        return LocalProxy{std::move(listener), static_cast<std::uint16_t>(port),
                          static_cast<std::uint32_t>(actual.value())};
    }
    return Error("端口 " + std::to_string(requested_port) + "~" +
                 std::to_string(std::uint32_t{requested_port} + kProxyPortCandidates - 1) + " 均被占用");
}

asio::awaitable<void> run_proxy_listener(LocalProxy proxy, std::shared_ptr<HostLink> link,
                                         EndpointPtr endpoint, std::shared_ptr<StopSignal> stop) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        // The browser socket lives on the endpoint's executor, beside the stream it is copied to.
        auto outcome = co_await (proxy.listener.async_accept(endpoint->executor(), kNoThrow) || stop->wait());
        if (outcome.index() == 1 || stop->triggered()) co_return;
        auto& [ec, browser] = std::get<0>(outcome);
        if (ec) {
            write_log_line("proxy_listener_error host_node_id=" + link->host_id_text() +
                           " error=" + ec.message());
            write_stderr_line("本地监听异常: " + ec.message());
            pause.expires_after(kAcceptErrorPause);
            if ((co_await (pause.async_wait(kNoThrow) || stop->wait())).index() == 1) co_return;
            continue;
        }
        // On the endpoint's own executor: each 8 KiB chunk reaches the stream without a hop to
        // another thread and back.
        asio::co_spawn(endpoint->executor(), relay_browser_connection(std::move(browser), link, endpoint),
                       asio::detached);
    }
}

asio::awaitable<void> relay_browser_connection(tcp::socket browser, std::shared_ptr<HostLink> link,
                                               EndpointPtr endpoint) {
    // Every socket step below tries the call at once first; the event loop is for waiting.
    boost::system::error_code ignored;
    browser.non_blocking(true, ignored);
    // Only this user's requests addressed to this loopback port by its own pages (or by tools) go
    // on; the head is relayed as it came.
    boost::system::error_code ec;
    const auto local = browser.local_endpoint(ec);
    if (ec) co_return;
    RequestStreamCheck check(local.port());
    const auto head = co_await admit_browser_request(browser, check, link->host_id_text());
    if (!head) co_return;
    auto stream = co_await open_host_stream(*link, endpoint);
    if (!stream.ok()) {
        const std::string& message = stream.error().message();
        write_log_line("proxy_tunnel_error host_node_id=" + link->host_id_text() + " error=" + message);
        write_stderr_line("隧道不可用: " + message);
        browser.close(ignored);
        co_return;
    }
    // Small writes of interactive traffic should not wait for Nagle.
    browser.set_option(tcp::no_delay(true), ignored);

    const std::span head_bytes(reinterpret_cast<const std::uint8_t*>(head->data()), head->size());
    if (!(co_await stream->send.write_all(head_bytes)).ok()) co_return;

    TrafficCounters counters;
    std::optional<Refusal> refusal;
    co_await (
        (copy_host_to_browser(stream->recv, browser, counters, check, refusal) &&
         copy_browser_to_host(browser, stream->send, stream->recv, check, refusal, link->host_id_text())) ||
        report_traffic(counters));
    if (refusal) co_await answer_refusal(browser, *refusal);
}

}  // namespace orvik::tunnel
