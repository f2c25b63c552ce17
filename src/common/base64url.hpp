#pragma once
// Strict base64url (RFC 4648 section 5) without padding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orvik {

using Bytes = std::vector<std::uint8_t>;

std::string base64url_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64url_encode(const Bytes& data) {
    return base64url_encode(data.data(), data.size());
}
inline std::string base64url_encode(std::string_view data) {
    return base64url_encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// Refuses padding, characters outside the alphabet, a length of 4n+1 and non-zero leftover bits.
// The error describes the first fault found.
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace orvik
