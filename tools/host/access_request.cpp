/*
 * Collects an access request in two parts, a fixed-size header and then a credential whose length
 * the header gives. Each call to feed moves at most one part forward, and the state leaves
 * NeedMore once, for Complete or Malformed, after which wanted returns 0 and further bytes are
 * refused.
 */
#include "host/access_request.hpp"

#include <algorithm>

#include "host/protocol.hpp"

namespace orvik::host {

std::size_t AccessRequestParser::wanted() const {
    if (state_ != State::NeedMore) return 0;
    if (header_have_ < kAuthHeaderBytes) return kAuthHeaderBytes - header_have_;
    return length_ - credential_.size();
}

std::size_t AccessRequestParser::feed(std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(wanted(), bytes.size());
    if (n == 0) return 0;
    // With an empty 3-byte header, a call given 10 bytes takes 3 and leaves 7 to the caller.
    if (header_have_ < kAuthHeaderBytes) {
        std::copy_n(bytes.data(), n, header_ + header_have_);
        header_have_ += n;
        if (header_have_ == kAuthHeaderBytes) check_header();
    } else {
        credential_.append(reinterpret_cast<const char*>(bytes.data()), n);
        if (credential_.size() == length_) state_ = State::Complete;
    }
    return n;
}

void AccessRequestParser::cut_short(const std::string& why) {
    if (state_ != State::NeedMore) return;
    state_ = State::Malformed;
    if (header_have_ < kAuthHeaderBytes) {
        detail_ = "request cut short: " + why;
    } else {
        detail_ = "credential of " + std::to_string(length_) + " bytes cut short: " + why;
    }
    // Overwritten before clearing, since clear alone only resets the size and leaves the
    // characters in the buffer.
    std::fill(credential_.begin(), credential_.end(), '\0');
    credential_.clear();
}

void AccessRequestParser::check_header() {
    auto length =
        parse_auth_header(std::span<const std::uint8_t, kAuthHeaderBytes>(header_, kAuthHeaderBytes));
    if (!length) {
        state_ = State::Malformed;
        detail_ = length.error().text();
        return;
    }
    length_ = *length;
    // With the full size reserved, the appends in feed never reallocate, so no partial credential
    // is left behind in a freed buffer.
    credential_.reserve(length_);
}

}  // namespace orvik::host
