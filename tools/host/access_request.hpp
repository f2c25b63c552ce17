#pragma once
// The access request at the start of a connection's first stream, taken apart as its bytes come
// in. No I/O: the caller reads exactly `wanted()` bytes at a time, so nothing after the request
// (the viewer's own traffic on the same stream) is ever consumed here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvik::host {

class AccessRequestParser {
public:
    enum class State {
        NeedMore,  // give it `wanted()` more bytes
        Complete,  // `credential()` holds what the viewer presented
        Malformed  // `detail()` says why; never contains credential bytes
    };

    State state() const { return state_; }
    // Bytes still missing from the part being read: the 3-byte header, then the credential.
    // 0 once the request is complete or malformed.
    std::size_t wanted() const;
    // Takes at most `wanted()` bytes (one part) from the front of `bytes`; returns how many it took.
    std::size_t feed(std::span<const std::uint8_t> bytes);
    // The stream ended (or failed) before the request was complete.
    void cut_short(const std::string& why);

    const std::string& credential() const { return credential_; }
    std::string& credential() { return credential_; }
    const std::string& detail() const { return detail_; }

private:
    void check_header();

    State state_ = State::NeedMore;
    std::uint8_t header_[3] = {};
    std::size_t header_have_ = 0;
    std::size_t length_ = 0;  // of the credential, once the header is in
    std::string credential_;
    std::string detail_;
};

}  // namespace orvik::host
