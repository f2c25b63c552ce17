/*
 * Opens a stream through the host link, sends one fixed HTTP request and passes the host if the
 * reply begins with "HTTP/". The status code is not examined, so an error reply such as a 404
 * passes too. The reader only collects bytes; check_host_health judges them afterwards.
 */
#include "tunnel/health_check.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/deadline.hpp"
#include "log/event_log.hpp"
#include "tunnel/host_stream.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;

namespace {

bool has_blank_line(const std::vector<std::uint8_t>& buffer) {
    static constexpr std::uint8_t blank[] = {'\r', '\n', '\r', '\n'};
    return std::search(buffer.begin(), buffer.end(), std::begin(blank), std::end(blank)) != buffer.end();
}

// Reads until the header block ends, the stream ends, or the buffer passes the limit.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_response(transport::RecvStream& recv) {
    std::vector<std::uint8_t> buffer;
    std::array<std::uint8_t, kHealthChunkBytes> chunk{};
    for (;;) {
        auto n = co_await recv.read_some(chunk);
        if (!n.ok()) co_return std::move(n).error();
        // Zero bytes means the stream ended. What arrived so far is returned as a success, so an
        // empty or cut-off reply is left to the prefix test.
        if (*n == 0) break;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        if (buffer.size() >= 4 && has_blank_line(buffer)) break;
        // Tested after a chunk is appended, so a buffer of exactly 65536 bytes reads once more and
        // can grow to 69632.
        if (buffer.size() > kHealthLimitBytes) break;
    }
    co_return buffer;
}

}  // namespace

asio::awaitable<Status> check_host_health(HostLink& link, const EndpointPtr& endpoint) {
    auto stream = co_await open_host_stream(link, endpoint);
    if (!stream.ok()) co_return std::move(stream).error();

    const std::span<const std::uint8_t> request(reinterpret_cast<const std::uint8_t*>(kHealthRequest.data()),
                                                kHealthRequest.size());
    if (auto written = co_await stream->send.write_all(request); !written.ok()) co_return written;

    // This deadline covers reading the reply alone; opening the stream and writing the request
    // happen before it starts.
    auto response = co_await within(kHealthDeadline, read_response(stream->recv));
    if (!response) co_return Error("远程网关健康检查超时");
    if (!response->ok()) co_return std::move(*response).error();

    // Only the first five bytes decide; replacing invalid UTF-8 cannot change an ASCII prefix.
    const auto& bytes = response->value();
    // The minimum keeps the view inside a short reply: three bytes "HTT" give a three-byte view,
    // which compares unequal.
    const std::string_view prefix(reinterpret_cast<const char*>(bytes.data()),
                                  std::min<std::size_t>(bytes.size(), 5));
    if (prefix != "HTTP/") {
        co_return Error("远程显微镜暂时无法访问，请确认显微镜端已开启远程访问并保持在线，然后重试");
    }
    write_log_line("health_check_succeeded host_node_id=" + link.host_id_text() +
                   " response_bytes=" + std::to_string(bytes.size()));
    co_return ok_status();
}

}  // namespace orvik::tunnel
