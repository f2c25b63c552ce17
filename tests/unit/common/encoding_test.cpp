// Hexadecimal and percent decoding: the edges where readers of links, names and codes go wrong.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/encoding.hpp"

namespace orvik {
namespace {

TEST(Encoding, HexDigitValue) {
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
                 {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
    for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << int(c.c);
}

TEST(Encoding, HexDecode) {
    using Bytes = std::vector<std::uint8_t>;
    const struct {
        std::string hex;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {"00ff7F", Bytes{0x00, 0xff, 0x7f}},
        {"AbCd", Bytes{0xab, 0xcd}},
        {"abc", std::nullopt},  // odd length
        {"0g", std::nullopt},   // not a digit
        {"g0", std::nullopt},
        {"+1", std::nullopt},    // a sign an integer parser would take
        {" 1", std::nullopt},    // nor white space
        {"0x12", std::nullopt},  // nor a prefix
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode(c.hex), c.bytes) << c.hex;
}

TEST(Encoding, PercentAndFormDecode) {
    const struct {
        std::string text;
        std::string percent;
        std::string form;
    } cases[] = {
        {"", "", ""},
        {"a%20b", "a b", "a b"},
        {"a+b", "a+b", "a b"},
        {"%2B", "+", "+"},                              // an encoded plus is a plus in a form too
        {"%e4%B8%AD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // either case, bytes as they are
        {"100%", "100%", "100%"},                       // a lone "%" stays
        {"%4", "%4", "%4"},                             // one digit short at the end
        {"%41", "A", "A"},                              // the last two characters are the digits
        {"%zz%41", "%zzA", "%zzA"},                     // a bad escape does not swallow the next
        {"%%41", "%A", "%A"},
        {"%00", std::string(1, '\0'), std::string(1, '\0')},
        {"%2525", "%25", "%25"},  // decoded once only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text), c.percent) << c.text;
        EXPECT_EQ(form_decode(c.text), c.form) << c.text;
    }
}

}  // namespace
}  // namespace orvik
