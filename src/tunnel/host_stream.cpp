#include "tunnel/host_stream.hpp"

#include <array>

#include "common/deadline.hpp"
#include "common/text.hpp"
#include "log/event_log.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A host that stops granting streams must not hold the gate forever either.
asio::awaitable<Result<transport::BiStream>> open_bi(transport::Connection& connection) {
    auto stream = co_await within(kStreamOpenDeadline, connection.open_bi());
    if (!stream) co_return Error("打开数据流超时");
    co_return std::move(*stream);
}

// A stream and the slot entry of the connection it was opened on.
struct OpenedStream {
    transport::BiStream stream;
    std::uint64_t connection_number = 0;
    bool authenticated = false;
};

asio::awaitable<Result<OpenedStream>> open_on(HostLink::SlotEntry entry) {
    auto stream = co_await open_bi(entry.connection);
    if (!stream.ok()) co_return std::move(stream).error();
    co_return OpenedStream{std::move(*stream), entry.number, entry.authenticated};
}

asio::awaitable<Result<OpenedStream>> open_on_new_connection(HostLink& link, const EndpointPtr& endpoint) {
    auto entry = co_await connect_host_entry(link, endpoint);
    if (!entry.ok()) co_return std::move(entry).error();
    auto stream = co_await open_on(*entry);
    if (!stream.ok()) co_return stream.error().context("打开数据流失败");
    co_return stream;
}

asio::awaitable<Result<OpenedStream>> open_stream(HostLink& link, const EndpointPtr& endpoint) {
    auto current = link.connection_entry();
    if (!current) co_return co_await open_on_new_connection(link, endpoint);
    auto stream = co_await open_on(*current);
    if (stream.ok()) co_return stream;
    // A stall on a connection that is still alive is no loss: replacing it here would leave the
    // supervisor watching a connection nobody uses. It notices a real loss itself.
    if (!current->connection.is_closed()) co_return stream.error().context("打开数据流失败");
    // The connection went bad under us: replace it once, transparently for the caller, unless
    // someone else already has.
    link.take_connection_if(current->number);
    co_return co_await open_on_new_connection(link, endpoint);
}

asio::awaitable<Status> exchange_credential(HostLink& link, OpenedStream& opened) {
    transport::BiStream& stream = opened.stream;
    if (auto written = co_await stream.send.write_all(as_bytes(auth_request(link.credential())));
        !written.ok()) {
        co_return written;
    }
    std::array<std::uint8_t, 2> reply{};
    if (auto read = co_await stream.recv.read_exact(reply); !read.ok()) co_return read;
    if (reply[0] != 0x81 || reply[1] != 0x00) {
        write_log_line("auth_failed host_node_id=" + link.host_id_text() +
                       " reply=" + hex_lower(reply.data(), reply.size()));
        co_return Error(ErrorKind::credential_refused, "主机拒绝了访问(配对码无效/已吊销/已过期)");
    }
    link.mark_authenticated(opened.connection_number);
    write_log_line("auth_succeeded host_node_id=" + link.host_id_text());
    co_return ok_status();
}

}  // namespace

std::string auth_request(const std::string& credential) {
    std::string request;
    request.reserve(3 + credential.size());
    request.push_back(static_cast<char>(0x01));
    request.push_back(static_cast<char>((credential.size() >> 8) & 0xFF));
    request.push_back(static_cast<char>(credential.size() & 0xFF));
    request += credential;
    return request;
}

asio::awaitable<Result<transport::BiStream>> open_host_stream(HostLink& link, const EndpointPtr& endpoint) {
    auto gate = co_await link.connect_gate().lock();  // held until this returns, whatever happens
    if (!gate) co_return Error("打开数据流已取消");

    auto opened = co_await open_stream(link, endpoint);
    if (!opened.ok()) co_return std::move(opened).error();
    // The credential goes only on a connection the host has not granted yet: on a granted one the
    // host hands the stream's bytes straight to its gateway.
    if (!opened->authenticated) {
        auto auth = co_await within(kStreamOpenDeadline, exchange_credential(link, *opened));
        if (!auth) co_return Error("主机认证超时(主机未应答)");
        if (!auth->ok()) co_return std::move(*auth).error();
    }
    co_return std::move(opened->stream);
}

}  // namespace orvik::tunnel
