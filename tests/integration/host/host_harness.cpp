/*
 * Starts orvik-host as a child process, learns its identity and address from the lines it prints,
 * and talks to it over a transport endpoint in the test process. HostProcess blocks until the host
 * reports "ready", so its node id and listen address can be dialled at once. Viewer wraps each
 * transport coroutine in run, which blocks the test thread. The usual order is connect, open,
 * authenticate, then request on the same stream. Setup failures throw, while write and finish
 * errors are recorded as test expectations.
 */
#include "host_harness.hpp"

#include <gtest/gtest.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64url.hpp"
#include "common/json.hpp"
#include "host/args.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// A timer that loses a race is cancelled; as_tuple turns that into an error code in the result
// instead of an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string required_line(ChildProcess& child, std::string_view prefix) {
    auto line = child.wait_for_line(prefix, 20s);
    if (!line) throw std::runtime_error("orvik-host printed no \"" + std::string(prefix) + "\" line");
    return *line;
}

}  // namespace

HostProcess::HostProcess(const std::string& gateway, const std::filesystem::path& state_dir,
                         std::vector<std::string> extra_args) {
    // Port 0 lets the system pick a free port, so the real one has to be read back from the
    // "listen " line.
    std::vector<std::string> argv = {ORVIK_HOST_BIN,     "--gateway",         gateway,
                                     "--listen",         "127.0.0.1:0",       "--state-dir",
                                     state_dir.string(), "--auth-timeout-ms", "1000"};
    argv.push_back("--no-beacon");  // tests never broadcast
    // Extra arguments go last, so an option a test repeats, such as --auth-timeout-ms, follows the
    // default above.
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    ChildOptions options;
    options.label = "host";
    process_ = std::make_unique<ChildProcess>(argv, options);

    node_id_text_ = required_line(*process_, "node-id ");
    auto id = transport::parse_node_id_hex(node_id_text_);
    if (!id) throw std::runtime_error("bad node-id line: " + node_id_text_);
    node_id_ = *id;
    auto listen = host::parse_udp_endpoint(required_line(*process_, "listen "));
    if (!listen) throw std::runtime_error("bad listen line: " + listen.error().text());
    listen_ = *listen;
    required_line(*process_, "ready");
    // These lines are optional, so they are looked up after "ready" instead of waited for, which
    // would cost a full timeout when one is absent. Each offset is the length of its prefix, and a
    // missing line leaves its optional empty.
    for (const auto& line : process_->stdout_lines()) {
        if (line.rfind("pairing-code ", 0) == 0) pairing_code_ = line.substr(13);
        if (line.rfind("invite ", 0) == 0) invite_ = line.substr(7);
        if (line.rfind("credential-id ", 0) == 0) credential_id_ = line.substr(14);
    }
}

std::vector<std::string> run_host_cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ORVIK_HOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli(argv, ChildOptions{{}, "orvik-host cli", true});
    auto status = cli.wait(20s);
    // A timeout leaves status empty and counts as a failure too. The expectation does not stop the
    // function, so callers still get whatever lines were printed.
    EXPECT_TRUE(status && status->exited && status->code == 0) << cli.stderr_text();
    // The exit can be seen before the last output has been read, so wait for the output to end
    // before taking the lines.
    cli.wait_for_output_end(5s);
    return cli.stdout_lines();
}

// Skips the code's first four characters and decodes the rest as base64url-encoded JSON. A code
// shorter than four characters makes substr throw.
std::string credential_of(const std::string& pairing_code) {
    auto bytes = base64url_decode(std::string_view(pairing_code).substr(4));
    if (!bytes) throw std::runtime_error("pairing code is not base64url");
    auto json = read_json(std::string(bytes->begin(), bytes->end()));
    if (!json) throw std::runtime_error("pairing code is not JSON");
    return (*json)["t"].get<std::string>();
}

// For "HTTP/1.1 200 OK\r\n\r\nok" the blank line is found at 15, so the body starts at 19 and is
// "ok". Without a blank line everything lands in head.
Response split_response(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    return {raw.substr(0, end), raw.substr(end + 4)};
}

std::string get_request(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n\r\n";
}

Viewer::Viewer(std::chrono::milliseconds idle_timeout) {
    transport::EndpointConfig config;
    config.alpns = {"orvik-tunnel/1"};
    config.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    config.idle_timeout = idle_timeout;
    auto bound = transport::Endpoint::bind(runtime_.executor(), std::move(config));
    if (!bound) throw std::runtime_error("viewer endpoint: " + bound.error().text());
    endpoint_ = *bound;
}

Viewer::~Viewer() {
    // The endpoint is closed while runtime_ still exists; members are destroyed in reverse order,
    // so endpoint_ is released before it as well.
    endpoint_->close();
}

transport::Connection Viewer::connect(const HostProcess& host) {
    // The address must be registered first, because the connect call below passes only the node id
    // with empty address lists.
    endpoint_->add_node_addr(transport::NodeAddr{host.node_id(), {}, {host.listen()}});
    auto connection =
        run([](std::shared_ptr<transport::Endpoint> ep,
               transport::NodeId id) -> asio::awaitable<std::optional<Result<transport::Connection>>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
            auto first = co_await (ep->connect(transport::NodeAddr{id, {}, {}}, "orvik-tunnel/1") ||
                                   timer.async_wait(kNoThrow));
            // Index 1 means the timer won. The outer optional thus reports a timeout, and the
            // inner Result a dial that failed by itself.
            if (first.index() == 1) co_return std::nullopt;
            co_return std::get<0>(std::move(first));
        }(endpoint_, host.node_id()));
    if (!connection) throw std::runtime_error("connect timed out");
    if (!connection->ok()) throw std::runtime_error("connect failed: " + connection->error().text());
    return std::move(*connection).value();
}

transport::BiStream Viewer::open(transport::Connection& connection) {
    auto stream = run([](transport::Connection c) -> asio::awaitable<Result<transport::BiStream>> {
        co_return co_await c.open_bi();
    }(connection));
    if (!stream) throw std::runtime_error("open_bi failed: " + stream.error().text());
    return std::move(stream).value();
}

bool Viewer::write(transport::BiStream& stream, std::string_view bytes, bool may_fail) {
    // The reference and the view stay valid because run does not return until the coroutine has
    // finished.
    auto st = run([](transport::SendStream& send, std::string_view data) -> asio::awaitable<Status> {
        co_return co_await send.write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }(stream.send, bytes));
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a successful status.
    EXPECT_TRUE(st.ok() || may_fail) << st.error().text();
    return st.ok();
}

bool Viewer::finish(transport::BiStream& stream, bool may_fail) {
    auto st = run([](transport::SendStream& send) -> asio::awaitable<Status> {
        co_return co_await send.finish();
    }(stream.send));
    EXPECT_TRUE(st.ok() || may_fail) << st.error().text();
    return st.ok();
}

std::vector<std::uint8_t> Viewer::authenticate(transport::BiStream& stream, std::string_view credential) {
    // The length goes high byte first: a 300-byte credential gives 0x01 0x01 0x2C. The braced list
    // keeps zero bytes, which a string literal would end at. The credential must fit in 16 bits,
    // at most 65535 bytes.
    std::string request = {'\x01', static_cast<char>(credential.size() >> 8),
                           static_cast<char>(credential.size() & 0xFF)};
    request.append(credential);
    write(stream, request);
    return run([](transport::RecvStream& recv) -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> reply(2);
        std::size_t got = 0;
        // One timer outside the loop makes the 10 s cover the whole reply, even if its two bytes
        // arrive in separate reads.
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        while (got < reply.size()) {
            auto n = co_await (recv.read_some(std::span(reply).subspan(got)) || timer.async_wait(kNoThrow));
            // The index is tested first, since std::get<0> throws when the timer won. A read of
            // zero bytes is the end of the stream.
            if (n.index() == 1 || !std::get<0>(n) || *std::get<0>(n) == 0) break;
            got += *std::get<0>(n);
        }
        // Without this trim, a lone 0x81 would keep its zero padding and compare equal to the
        // granted reply 0x81 0x00.
        reply.resize(got);
        co_return reply;
    }(stream.recv));
}

std::optional<std::string> Viewer::read_to_end(transport::BiStream& stream) {
    return run([](transport::RecvStream& recv) -> asio::awaitable<std::optional<std::string>> {
        std::string out;
        std::vector<std::uint8_t> buf(64 * 1024);
        asio::steady_timer timer(co_await asio::this_coro::executor, 20s);
        for (;;) {
            // Losing the race cancels only this wait, not the timer's expiry, so the 20 s limit
            // spans all reads together.
            auto n = co_await (recv.read_some(buf) || timer.async_wait(kNoThrow));
            // Text already received is dropped here, so a caller never mistakes a cut-off response
            // for a complete one.
            if (n.index() == 1 || !std::get<0>(n)) co_return std::nullopt;
            if (*std::get<0>(n) == 0) co_return out;
            out.append(reinterpret_cast<const char*>(buf.data()), *std::get<0>(n));
        }
    }(stream.recv));
}

std::optional<transport::CloseInfo> Viewer::wait_closed(transport::Connection& connection,
                                                        std::chrono::milliseconds limit) {
    return run([](transport::Connection c,
                  std::chrono::milliseconds limit) -> asio::awaitable<std::optional<transport::CloseInfo>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto first = co_await (c.closed() || timer.async_wait(kNoThrow));
        if (first.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(first));
    }(connection, limit));
}

// The read ends only when the peer ends the stream, so raw_request should ask for that, as
// get_request does with "Connection: close". If the read fails, the stream is left unfinished.
std::optional<Response> Viewer::request(transport::BiStream& stream, std::string_view raw_request) {
    write(stream, raw_request);
    auto raw = read_to_end(stream);
    if (!raw) return std::nullopt;
    finish(stream);
    return split_response(*raw);
}

}  // namespace orvik::test
