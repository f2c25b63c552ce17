#pragma once
// Reading the access request at the start of a connection's first stream.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/endpoint.hpp"

namespace orvik::host {

struct AuthRequest {
    enum class Outcome {
        Ok,         // `credential` holds what the viewer presented
        Malformed,  // wrong first byte, bad length, or the stream ended or failed inside the request
        TimedOut,   // the deadline passed first
    } outcome = Outcome::Malformed;
    std::string credential;
    std::string detail;  // why, for the log; never contains the credential
};

// Reads 0x01, a 16-bit big-endian length and that many credential bytes, giving up at `deadline`.
boost::asio::awaitable<AuthRequest> read_auth_request(transport::RecvStream& recv,
                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace orvik::host
