/*
 * Decides which browser connections and requests may reach the host through the tunnel. A new
 * connection first has its owner checked, then its opening bytes run through a RequestStreamCheck,
 * and what the check releases is returned for forwarding. Later bytes are checked in the copy
 * loop, which takes the check by reference so that its state can carry on from the first request.
 * A refusal during admission is answered to the browser and the host sees nothing; one during
 * copying abandons both host directions and is handed to the caller.
 */
#include "tunnel/browser_request_gate.hpp"

#include <array>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/socket_io.hpp"
#include "log/event_log.hpp"
#include "platform/peer_owner.hpp"
#include "tunnel/copy_sizes.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values instead of exceptions. The || operator waits for the first operation
// that does not throw, so a failed read or write also wins against the timer and has to be checked
// afterwards.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// After the refusal the browser's unread bytes are drained briefly, so that closing does not
// reset the connection before the browser has read the answer.
constexpr std::chrono::seconds kRefusalLinger{2};
// Bounds the drain by volume as the linger does by time, so a browser that keeps sending cannot
// hold the connection.
constexpr std::size_t kRefusalDrainBytes = 64 * 1024;

platform::TcpEnd tcp_end(const tcp::endpoint& endpoint) {
    platform::TcpEnd end;
    end.port = endpoint.port();
    if (endpoint.address().is_v6()) {
        end.v6 = true;
        end.address = endpoint.address().to_v6().to_bytes();
    } else {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    }
    return end;
}

// Only the user the viewer runs as may use its tunnel: the host's page acts with the viewer's
// credential, and another account on a shared workstation must not borrow it.
std::optional<Refusal> check_peer_user(const tcp::socket& browser, const std::string& host_id_text) {
    boost::system::error_code ec, ec2;
    const auto local = browser.local_endpoint(ec);
    const auto remote = browser.remote_endpoint(ec2);
    // Without both ends the connection cannot be looked up, and an unknown owner is refused just
    // as a foreign one is.
    if (ec || ec2) return Refusal::PeerUnknown;
    const auto same = platform::peer_is_same_user(tcp_end(local), tcp_end(remote));
    // A completed lookup gives no refusal or PeerUser; a failed one falls through, is logged with
    // its error and becomes PeerUnknown.
    if (same.ok()) return *same ? std::nullopt : std::optional(Refusal::PeerUser);
    write_log_line("proxy_peer_owner_unknown host_node_id=" + host_id_text + " error=" + same.error().text());
    return Refusal::PeerUnknown;
}

void log_refusal(const std::string& host_id_text, Refusal refusal) {
    write_log_line("proxy_request_refused host_node_id=" + host_id_text +
                   " reason=" + std::string(refusal_reason(refusal)));
}

}  // namespace

// The one timer covers the write and the whole drain, so both together get two seconds. Waiting on
// it again after a cancelled wait keeps the original expiry. The answer string must live in this
// frame, because asio::buffer only refers to it.
asio::awaitable<void> answer_refusal(tcp::socket& browser, Refusal refusal) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kRefusalLinger);
    const std::string answer = refusal_response(refusal);
    auto written =
        co_await (asio::async_write(browser, asio::buffer(answer), kNoThrow) || timer.async_wait(kNoThrow));
    boost::system::error_code ignored;
    // Index 0 means that the write ended before the timer; the inner value is its error code. A
    // failed or late write skips the drain and goes straight to close.
    if (written.index() == 0 && !std::get<0>(std::get<0>(written))) {
        // Closing only the sending side tells the browser that the answer is complete while its
        // bytes can still be read.
        browser.shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 4096> sink{};
        for (std::size_t drained = 0; drained < kRefusalDrainBytes;) {
            auto read = co_await (browser.async_read_some(asio::buffer(sink), kNoThrow) ||
                                  timer.async_wait(kNoThrow));
            if (read.index() == 1) break;
            auto [ec, n] = std::get<0>(read);
            if (ec || n == 0) break;
            drained += n;
        }
    }
    browser.close(ignored);
}

// Returns the bytes to send to the host first, never an empty string. An empty optional covers
// refusal, deadline, read error and a browser that closed, so the caller cannot tell them apart.
asio::awaitable<std::optional<std::string>> admit_browser_request(tcp::socket& browser,
                                                                  RequestStreamCheck& check,
                                                                  const std::string& host_id_text) {
    if (const auto refused = check_peer_user(browser, host_id_text)) {
        log_refusal(host_id_text, *refused);
        co_await answer_refusal(browser, *refused);
        co_return std::nullopt;
    }

    // Set once, outside the loop, so a browser that trickles its head gets no new allowance with
    // each read.
    asio::steady_timer deadline(co_await asio::this_coro::executor, kRequestHeadDeadline);
    std::string admitted;
    std::array<char, 4096> chunk{};
    boost::system::error_code ec;
    for (;;) {
        // The head has usually arrived by the time the connection is accepted: take it without a
        // timer and a trip through the event loop.
        std::size_t n = 0;
        bool have = false;
        // Only tried in non-blocking mode, since read_some on a blocking socket would stall the
        // thread and every coroutine on it.
        if (browser.non_blocking()) {
            n = browser.read_some(asio::buffer(chunk), ec);
            if (!ec) {
                // The end of the stream is reported as an error too, so a browser that has closed
                // also ends here. Only would_block goes on to the timed wait.
                have = true;
            } else if (ec != asio::error::would_block) {
                co_return std::nullopt;
            }
        }
        if (!have) {
            auto read = co_await (browser.async_read_some(asio::buffer(chunk), kNoThrow) ||
                                  deadline.async_wait(kNoThrow));
            if (read.index() == 1) {
                // A browser may open a connection early and leave it unused; it copes with our closing it.
                boost::system::error_code ignored;
                browser.close(ignored);
                co_return std::nullopt;
            }
            auto [read_error, got] = std::get<0>(read);
            if (read_error || got == 0) co_return std::nullopt;
            n = got;
        }
        // A refusal anywhere in what arrived with the first request refuses the whole connection:
        // the host is not touched at all.
        std::string_view input(chunk.data(), n);
        // Each step may take part of the input: if it consumes 300 of 500 bytes, the other 200 are
        // fed next. What is forwarded is tracked apart from what is consumed, so the two lengths
        // need not match.
        while (!input.empty()) {
            const GateStep step = check.feed(input);
            if (step.refusal) {
                log_refusal(host_id_text, *step.refusal);
                co_await answer_refusal(browser, *step.refusal);
                co_return std::nullopt;
            }
            admitted.append(step.forward);
            input.remove_prefix(step.consumed);
        }
        // Nothing released yet means the check needs more input, so reading goes on under the same
        // deadline.
        if (!admitted.empty()) co_return admitted;
    }
}

// Returns a refusal only when the check refused something mid-stream; a browser that ends and a
// host write that fails both give an empty optional. The browser socket is neither answered nor
// closed here.
asio::awaitable<std::optional<Refusal>> copy_checked_browser_to_host(tcp::socket& from,
                                                                     transport::SendStream& to,
                                                                     transport::RecvStream& host_recv,
                                                                     RequestStreamCheck& check,
                                                                     const std::string& host_id_text) {
    std::array<std::uint8_t, kRelayCopyBytes> buffer{};
    YieldMeter meter;
    for (;;) {
        auto [ec, n] = co_await read_some_now(from, buffer);
        if (ec || n == 0) break;
        std::string_view input(reinterpret_cast<const char*>(buffer.data()), n);
        while (!input.empty()) {
            const GateStep step = check.feed(input);
            // Forwarded bytes are written before the refusal is looked at, so a step carrying both
            // still passes its released part on. Admission does the reverse and drops everything.
            if (!step.forward.empty()) {
                const std::span bytes(reinterpret_cast<const std::uint8_t*>(step.forward.data()),
                                      step.forward.size());
                if (!(co_await to.write_all(bytes)).ok()) {
                    (void)co_await to.finish();
                    co_return std::nullopt;
                }
            }
            if (step.refusal) {
                log_refusal(host_id_text, *step.refusal);
                // The stream is reset rather than finished, so that a request cut off by a refusal
                // does not look like one that ended normally.
                to.reset(0);
                host_recv.stop(0);
                co_return step.refusal;
            }
            input.remove_prefix(step.consumed);
        }
        co_await meter.add(n);
    }
    (void)co_await to.finish();
    // Reached when the browser side ends or fails; finishing the stream tells the host that no
    // more request bytes follow.
    co_return std::nullopt;
}

}  // namespace orvik::tunnel
