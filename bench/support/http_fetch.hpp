#pragma once
// A browser's side of HTTP/1.1 in its simplest form, for benches: one keep-alive connection to a
// loopback port, GET requests one after the other, each answer's body read to its end and
// dropped. Blocking; one connection per thread.

#include <cstdint>
#include <optional>
#include <string>

#include "support/stats.hpp"

namespace orvik::bench {

struct Fetched {
    std::uint64_t body_bytes = 0;
    Clock::time_point sent, first_byte, last_byte;
};

class HttpConnection {
public:
    // Connects to 127.0.0.1:port (Nagle off). Throws std::runtime_error.
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // GET `path` (with "Range: bytes=0-N-1" when `range` is given) and read the whole answer, which
    // must be 200 or 206 with a Content-Length. Throws std::runtime_error, also when nothing
    // arrives for 30 s.
    Fetched get(const std::string& path, std::optional<std::uint64_t> range = std::nullopt);

    // The two halves of get(), for pipelining: requests go out while earlier answers still come
    // (one thread may send while another reads). `sent` of the answer is not set.
    void send_get(const std::string& path, std::optional<std::uint64_t> range = std::nullopt);
    Fetched read_answer();

    // Cuts the connection short from another thread: a get() under way ends with an exception.
    void abort();

private:
    int fd_ = -1;
    std::uint16_t port_;
    std::string buffer_;  // bytes read past the last answer
};

}  // namespace orvik::bench
