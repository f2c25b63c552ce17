#include "common/base64url.hpp"

#include <sodium.h>

namespace orvik {
namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string base64url_encode(const std::uint8_t* data, std::size_t size) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(size, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, variant);
    out.resize(out.size() - 1);  // drop the terminating NUL libsodium counts in
    return out;
}

Result<Bytes> base64url_decode(std::string_view text) {
    // libsodium only says yes or no; find the fault ourselves so the message says what is wrong.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=')
            return Error("padding character at offset " + std::to_string(i) + " is not allowed");
        if (!in_alphabet(text[i])) return Error("invalid base64url character at offset " + std::to_string(i));
    }
    if (text.size() % 4 == 1) return Error("invalid base64url length");

    Bytes out(text.size() / 4 * 3 + 2);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return Error("invalid trailing bits in the last base64url character");
    }
    out.resize(len);
    return out;
}

}  // namespace orvik
