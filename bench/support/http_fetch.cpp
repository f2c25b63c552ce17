/*
 * Fetches over one blocking loopback socket and times each answer, counting body bytes without
 * keeping them. A request is written whole, then the answer's head is collected in buffer_ and the
 * body read by its Content-Length. Bytes past that length stay in buffer_ for the next answer, so
 * answers must be read one at a time and in request order. Sending never touches buffer_, which
 * lets one thread send while another reads.
 */
#include "support/http_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvik::bench {
namespace {

constexpr std::size_t kReadBytes = 256 * 1024;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

HttpConnection::HttpConnection(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds each recv, not the whole answer: 30 s of silence makes recv fail, and read_some
    // throws.
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here;
        // errno is saved because close may overwrite it before fail reads it.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
        fail("connect to 127.0.0.1:" + std::to_string(port));
    }
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::abort() {
    ::shutdown(fd_, SHUT_RDWR);
}

Fetched HttpConnection::get(const std::string& path, std::optional<std::uint64_t> range) {
    const auto sent = Clock::now();
    send_get(path, range);
    auto f = read_answer();
    f.sent = sent;
    return f;
}

void HttpConnection::send_get(const std::string& path, std::optional<std::uint64_t> range) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // The range is a byte count, while the header names the last byte inclusively: 1000 gives
    // "bytes=0-999".
    if (range) request += "Range: bytes=0-" + std::to_string(*range - 1) + "\r\n";
    request += "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        fail("send");
}

Fetched HttpConnection::read_answer() {
    Fetched f;
    std::vector<char> chunk(kReadBytes);
    const auto read_some = [&] {
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (n < 0) fail("recv");
        if (n == 0) throw std::runtime_error("connection closed mid-answer");
        if (f.first_byte == Clock::time_point{}) f.first_byte = Clock::now();
        return static_cast<std::size_t>(n);
    };
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (buffer_.size() > 64 * 1024) throw std::runtime_error("answer head too long");
        const auto n = read_some();
        buffer_.append(chunk.data(), n);
    }
    // With pipelining, the whole head may have arrived with the previous answer, so no recv has
    // set the time.
    if (f.first_byte == Clock::time_point{}) f.first_byte = Clock::now();  // it was waiting already
    const std::string head = lower(buffer_.substr(0, head_end));
    if (!head.starts_with("http/1.1 200") && !head.starts_with("http/1.1 206"))
        throw std::runtime_error("answer: " + buffer_.substr(0, buffer_.find('\r')));
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
    // 17 is the length of the matched text, line break included; stoull skips the space and stops
    // at the line's end.
    const std::uint64_t length = std::stoull(head.substr(at + 17));
    buffer_.erase(0, head_end + 4);
    std::uint64_t got = std::min<std::uint64_t>(buffer_.size(), length);
    buffer_.erase(0, got);
    while (got < length) {
        const auto n = read_some();
        const auto take = std::min<std::uint64_t>(n, length - got);
        got += take;
        // The loop runs only once buffer_ is used up, so assign loses nothing. With 100 bytes
        // missing and 150 read, the last 50 start the next answer.
        if (take < n) buffer_.assign(chunk.data() + take, n - take);
    }
    f.body_bytes = length;
    f.last_byte = Clock::now();
    return f;
}

}  // namespace orvik::bench
