/*
 * Checks that unpadded base64url encoding and decoding undo each other, and that the decoder takes
 * one spelling per byte sequence and names its reason for refusing others.
 */
#include <gtest/gtest.h>

#include "common/base64url.hpp"

namespace orvik {

TEST(Base64Url, RoundTripsEveryLengthWithoutPadding) {
    Bytes data;
    for (int len = 0; len < 40; ++len) {
        const std::string text = base64url_encode(data);
        EXPECT_EQ(text.find('='), std::string::npos);
        // A remainder of one would leave a lone character carrying 6 bits, too few for a byte.
        EXPECT_NE(text.size() % 4, 1u);
        auto back = base64url_decode(text);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, data);
        data.push_back(static_cast<std::uint8_t>(len * 37 + 250));
    }
}

TEST(Base64Url, RefusesNonCanonicalText) {
    struct Case {
        const char* text;
        const char* why;
    };
    // Bad characters are reported ahead of a bad length: "QUJD=" has five characters, as "QUJDR"
    // does, yet gets the padding message.
    const Case cases[] = {
        {"QUJD=", "padding character at offset 4 is not allowed"},
        {"QUI=", "padding character at offset 3 is not allowed"},
        {"a+b", "invalid base64url character at offset 1"},
        {"ab/c", "invalid base64url character at offset 2"},
        {"QUJDR", "invalid base64url length"},
        {"QR", "invalid trailing bits in the last base64url character"},  // "QQ" is canonical
        {"QUK", "invalid trailing bits in the last base64url character"},
        {" QUJD", "invalid base64url character at offset 0"},
    };
    for (const auto& c : cases) {
        auto r = base64url_decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().text(), c.why) << c.text;
    }
    EXPECT_TRUE(base64url_decode("QQ").ok());
    // "8" stands for 111100, so the two bits left over after two whole bytes are zero.
    EXPECT_TRUE(base64url_decode("-_8").ok());
}

}  // namespace orvik
