/*
 * Checks the helpers that shorten, measure and trim text for display and input, mostly at the
 * lengths and byte sequences where their result changes.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace orvik {

TEST(ShortHostId, CutsLongIdsOnly) {
    EXPECT_EQ(short_host_id("abc"), "abc");
    EXPECT_EQ(short_host_id("0123456789abcdef01"), "0123456789abcdef01");  // 18: whole
    // At 19 characters the cut begins: the first 8, three dots and the last 6 make 17.
    EXPECT_EQ(short_host_id("0123456789abcdef012"), "01234567...def012");
    const std::string id(64, 'a');
    EXPECT_EQ(short_host_id("0123456789" + id + "uvwxyz"), "01234567...uvwxyz");
}

TEST(SizeText, UnitsAndBoundaries) {
    // The unit is chosen from the byte count before rounding, so 1048575 stays in KB and prints as
    // 1024.00 rather than moving up to 1.00 MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5ull * 1073741824 / 2, "2.50 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(TrimUnicodeWhitespace, RemovesAsciiAndUnicodeSpaces) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\nOV1.x\r\n"), "OV1.x");
    EXPECT_EQ(trim_unicode_whitespace("\u3000OV1.x\u3000"), "OV1.x");
    // Only the ends are trimmed; the space between a and b stays.
    EXPECT_EQ(trim_unicode_whitespace("\u00a0\u2003a b\u2029\u0085"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    EXPECT_EQ(trim_unicode_whitespace("名"), "名");
    EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");  // invalid bytes stop the trim
}

TEST(Utf8Length, CountsScalarValues) {
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("显微镜"), 3u);
    // Four bytes encode one scalar value, so the count is neither bytes nor UTF-16 units.
    EXPECT_EQ(utf8_length("\xf0\x9f\x94\xac"), 1u);
    EXPECT_FALSE(utf8_length("\xc0\x80").has_value());  // overlong
    EXPECT_FALSE(utf8_length("\xed\xa0\x80").has_value());  // surrogate
}

}  // namespace orvik
