/*
 * Checks the fixed three-byte head of an access request, so the caller learns from it alone how
 * many credential bytes follow, from 1 to kMaxCredentialBytes.
 */
#include "host/protocol.hpp"

#include <string>

#include "common/text.hpp"

namespace orvik::host {

Result<std::size_t> parse_auth_header(std::span<const std::uint8_t, kAuthHeaderBytes> header) {
    if (header[0] != kAuthRequestTag) {
        return Error("first byte is 0x" + hex_lower(header.data(), 1) + ", not an authentication request");
    }
    // Big-endian: 0x00 0x3C gives 60; 0x04 0x01 gives 1025, one over the limit.
    const std::size_t length = std::size_t{header[1]} << 8 | header[2];
    if (length == 0) return Error("empty credential");
    if (length > kMaxCredentialBytes) {
        return Error("credential length " + std::to_string(length) + " exceeds " +
                     std::to_string(kMaxCredentialBytes));
    }
    return length;
}

}  // namespace orvik::host
