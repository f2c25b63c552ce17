/*
 * Pins down the exact text and bytes that a host exchanges with a viewer: the pairing code, the
 * invite link around it, and the authentication header and reply. Results are compared byte for
 * byte or after decoding them again.
 */
#include <gtest/gtest.h>

#include "common/base64url.hpp"
#include "common/json.hpp"
#include "host/pairing.hpp"
#include "host/protocol.hpp"

namespace orvik::host {
namespace {

TEST(HostPairing, CodeIsBase64urlJsonWithKeysInOrder) {
    const std::string id(64, 'a');
    auto code = make_pairing_code(id, {"http://127.0.0.1:3340"}, "0123456789abcdef.s3cr3t");
    ASSERT_TRUE(code.ok()) << code.error().text();
    // rfind with position 0 can only match at the very start, so this is a prefix test. The four
    // characters "OV1." are then skipped before decoding.
    ASSERT_EQ(code->rfind("OV1.", 0), 0u);
    auto bytes = base64url_decode(std::string_view(*code).substr(4));
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    // Compares the raw text, because parsed JSON would hide a change in key order or spacing.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              R"({"n":")" + id + R"(","r":["http://127.0.0.1:3340"],"t":"0123456789abcdef.s3cr3t"})");

    auto no_relays = make_pairing_code(id, {}, "x");
    ASSERT_TRUE(no_relays.ok());
    auto json = read_json([&] {
        auto b = base64url_decode(std::string_view(*no_relays).substr(4));
        return std::string(b->begin(), b->end());
    }());
    ASSERT_TRUE(json.ok());
    // With no relays the key is still written, as an empty array.
    EXPECT_TRUE((*json)["r"].is_array() && (*json)["r"].empty());
}

TEST(HostPairing, InviteLinkEncodesCodeAndName) {
    EXPECT_EQ(make_invite_link("OV1.ab-_", std::nullopt), "orvik-viewer://connect?c=OV1.ab-_");
    // An empty name gives the same link as no name, without a trailing "&n=".
    EXPECT_EQ(make_invite_link("OV1.x", std::string("")), "orvik-viewer://connect?c=OV1.x");
    // A bare "&" would end the name and begin another parameter. The three Chinese characters take
    // three UTF-8 bytes each, hence nine escapes.
    EXPECT_EQ(make_invite_link("OV1.x", std::string("Scope 3 & 显微镜")),
              "orvik-viewer://connect?c=OV1.x&n=Scope%203%20%26%20%E6%98%BE%E5%BE%AE%E9%95%9C");
    EXPECT_EQ(percent_encode("a+b/c=d?~"), "a%2Bb%2Fc%3Dd%3F~");
}

TEST(HostProtocol, AuthHeader) {
    struct Case {
        std::array<std::uint8_t, 3> header;
        std::optional<std::size_t> length;
        std::string error;
    };
    // The length is big-endian: 0x00 0x3C is 60 and 0x04 0x00 is 1024, the largest accepted. The
    // first byte is judged before the length: 'E', 'T' would read as 17748, yet the error names
    // 0x47.
    const Case cases[] = {
        {{0x01, 0x00, 0x3C}, 60, ""},
        {{0x01, 0x04, 0x00}, 1024, ""},
        {{0x01, 0x04, 0x01}, std::nullopt, "credential length 1025 exceeds 1024"},
        {{0x01, 0xFF, 0xFF}, std::nullopt, "credential length 65535 exceeds 1024"},
        {{0x01, 0x00, 0x00}, std::nullopt, "empty credential"},
        {{'G', 'E', 'T'}, std::nullopt, "first byte is 0x47, not an authentication request"},
        {{0x81, 0x00, 0x01}, std::nullopt, "first byte is 0x81, not an authentication request"},
    };
    for (const auto& c : cases) {
        auto length = parse_auth_header(c.header);
        if (c.length) {
            ASSERT_TRUE(length.ok()) << length.error().text();
            EXPECT_EQ(*length, *c.length);
        } else {
            ASSERT_FALSE(length.ok());
            EXPECT_EQ(length.error().text(), c.error);
        }
    }
    // A reply starts with 0x81, which the table above refuses as a request, so the two directions
    // can't be confused.
    EXPECT_EQ(auth_reply(AuthStatus::Granted), (std::array<std::uint8_t, 2>{0x81, 0x00}));
    EXPECT_EQ(auth_reply(AuthStatus::Refused), (std::array<std::uint8_t, 2>{0x81, 0x01}));
}

}  // namespace
}  // namespace orvik::host
