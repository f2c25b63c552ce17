/*
 * Tests pairing codes, which are the prefix "OV1." followed by base64url of a small JSON object.
 * Reading one takes two stages: parsing strips white space and prefix, decodes the text and reads
 * the JSON into a payload, and checking then judges the payload's credential, node id and relay
 * entries and yields the target to connect to. Parsing accepts a node id that checking would
 * refuse, so each stage has its own tables. The expected messages are compared in full, so a
 * change of wording breaks these tests. Encoding is tested by decoding its result and parsing it
 * again.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/base64url.hpp"
#include "tunnel/pairing_code.hpp"

namespace orvik::tunnel {
namespace {

// A real Ed25519 public key, mixed case on purpose where tests need it.
constexpr const char* kKey = "f2fc6e02db68767092d3f845bdc81e409b1c4e49867c01ba83a5519f57b39106";
// y = 2 has no x on the curve: 64 valid hex digits that do not decompress.
constexpr const char* kNotAPoint = "0200000000000000000000000000000000000000000000000000000000000000";

// Takes raw JSON and checks nothing, so that tests can wrap broken payloads in an otherwise sound
// code.
std::string code_of(const std::string& json) {
    return "OV1." + base64url_encode(json);
}

// Pastes the values in without escaping: n and t must not need JSON escapes, and r is a whole JSON
// array rather than a string.
std::string payload_json(const std::string& n, const std::string& t,
                         const std::string& r = R"(["https://relay.example.net"])") {
    return R"({"n":")" + n + R"(","r":)" + r + R"(,"t":")" + t + R"("})";
}

// A code that parses gives "<parsed>", so an unexpected success shows up as a plain text mismatch
// instead of reading an error that is not there.
std::string error_text(std::string_view code) {
    auto r = parse_pairing_code(code);
    return r ? std::string("<parsed>") : r.error().text();
}

std::string check_error(const PairingPayload& payload) {
    auto r = check_pairing_payload(payload);
    return r ? std::string("<checked>") : r.error().text();
}

TEST(PairingCode, ParsesAValidCode) {
    auto r = parse_pairing_code(code_of(payload_json(kKey, "secret")));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->n, kKey);
    EXPECT_EQ(r->r, std::vector<std::string>{"https://relay.example.net"});
    EXPECT_EQ(r->t, "secret");
}

// The trimming goes beyond ASCII: the no-break space, em space, medium mathematical space and
// ideographic space are dropped too.
TEST(PairingCode, SurroundingWhiteSpaceIsIgnored) {
    const std::string bare = code_of(payload_json(kKey, "secret"));
    const PairingPayload expected = *parse_pairing_code(bare);
    for (const std::string& text : {"  " + bare + " ", bare + "\n", bare + "\r\n", "\t" + bare,
                                    "\u3000" + bare + "\u3000", "\u00a0\u2003" + bare + "\u205f"}) {
        auto r = parse_pairing_code(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
        EXPECT_EQ(*r, expected) << text;
    }
}

TEST(PairingCode, RefusesWhatDoesNotStartWithThePrefix) {
    // Cuts off the four bytes of "OV1." to leave a valid body, so the prefix alone is what makes
    // the cases below fail.
    const std::string body = code_of(payload_json(kKey, "secret")).substr(4);
    for (const std::string& text :
         {std::string(""), std::string("   "), std::string("OV1"), std::string("OV"), "ov1." + body,
          "Ov1." + body, "OV2." + body, "OV1" + body, "xOV1." + body, std::string("OV1\u3002") + body}) {
        EXPECT_EQ(error_text(text), "配对码格式错误(应以 OV1. 开头)") << text;
    }
}

TEST(PairingCode, RefusesBadBase64WithTheDecoderCause) {
    const std::string good = code_of(payload_json(kKey, "secret"));
    struct Case {
        std::string code;
        std::string text;
    };
    // Offsets count from the first character after the prefix. In "eyJu=" the padding is at 4, and
    // in good + "=" it is at good.size() - 4, the length of the sound body. Five characters can't
    // be base64url, since one left over carries just 6 bits. "QR" has a possible length, but R is
    // 010001 and its low four bits, which belong to no byte, are not zero.
    const Case cases[] = {
        {"OV1.eyJu=", "配对码编码无效: padding character at offset 4 is not allowed"},
        {good + "=", "配对码编码无效: padding character at offset " + std::to_string(good.size() - 4) +
                         " is not allowed"},
        {"OV1.ab+c", "配对码编码无效: invalid base64url character at offset 2"},
        {"OV1.ab/c", "配对码编码无效: invalid base64url character at offset 2"},
        {"OV1.ab c", "配对码编码无效: invalid base64url character at offset 2"},
        {"OV1.abcde", "配对码编码无效: invalid base64url length"},
        {"OV1.QR", "配对码编码无效: invalid trailing bits in the last base64url character"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.code), c.text) << c.code;
}

TEST(PairingCode, RefusesBadJsonWithTheReaderCause) {
    struct Case {
        std::string json;
        std::string text;
    };
    // Byte positions in the JSON messages start at 1, so the first byte after a payload of N bytes
    // is N + 1. In the last case the 0xff follows 21 bytes of valid text and is reported at 22.
    const std::string after_payload = std::to_string(payload_json(kKey, "s").size() + 1);
    // Entries of "r" are counted from 0, unlike the byte positions: in ["x",2] the number is entry
    // 1. A repeated key is an error and does not let the last value win.
    const Case cases[] = {
        {R"({"n":"a","t":"s"})", "配对码内容无效: missing key \"r\""},
        {R"({"r":[],"t":"s"})", "配对码内容无效: missing key \"n\""},
        {R"({"n":"a","r":[]})", "配对码内容无效: missing key \"t\""},
        {R"({"n":1,"r":[],"t":"s"})", "配对码内容无效: key \"n\" must be a string, got number"},
        {R"({"n":"a","r":"x","t":"s"})", "配对码内容无效: key \"r\" must be an array of strings, got string"},
        {R"({"n":"a","r":["x",2],"t":"s"})",
         "配对码内容无效: entry 1 of key \"r\" must be a string, got number"},
        {R"({"n":"a","r":[],"t":null})", "配对码内容无效: key \"t\" must be a string, got null"},
        {R"({"n":"a","n":"b","r":[],"t":"s"})", "配对码内容无效: duplicate key \"n\""},
        {R"(["n","r","t"])", "配对码内容无效: expected a JSON object, got array"},
        {payload_json(kKey, "s") + "x",
         "配对码内容无效: not valid JSON at byte " + after_payload},  // trailing garbage
        {payload_json(kKey, "s") + "{}", "配对码内容无效: not valid JSON at byte " + after_payload},
        {"", "配对码内容无效: the text ends too early; the code may be cut short"},
        {R"({"n":"a","r":[],"t":")" + std::string("\xff") + "\"}",
         "配对码内容无效: not valid JSON at byte 22"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(code_of(c.json)), c.text) << c.json;
}

// The JSON library's own texts quote what it read last: in a code cut short while copying, that is
// the access credential. Nothing of it may reach the page, the log or a terminal.
TEST(PairingCode, ErrorsNeverQuoteTheCredential) {
    const std::string credential = "Zq3Sl4Tb3En9Ci8XpP8Gg2";
    const std::string payload = payload_json(kKey, credential, "[]");
    // The payload is 108 bytes, so its body is 144 characters without a remainder. Cutting one or
    // two of them leaves non-zero spare bits and cutting three leaves an impossible length, so the
    // decoder stops all three. The cuts made before encoding are what reach the JSON reader.
    const std::string code = code_of(payload);
    // The text cut short, a whole code of a payload cut short, and a payload with trailing bytes.
    for (const std::string& bad :
         {code.substr(0, code.size() - 1), code.substr(0, code.size() - 2), code.substr(0, code.size() - 3),
          code_of(payload.substr(0, payload.size() - 1)), code_of(payload.substr(0, payload.size() - 2)),
          code_of(payload + "x")}) {
        const std::string text = error_text(bad);
        // Searching from position 0 for a match at 0 is a prefix test. It also fails on
        // "<parsed>", so a bad code that got through would be noticed.
        EXPECT_EQ(text.rfind("配对码", 0), 0u) << text;
        // Slides a window of three characters over the credential, so even a short fragment in the
        // message fails the test. Shorter windows could match ordinary words by chance.
        for (std::size_t i = 0; i + 3 <= credential.size(); ++i) {
            EXPECT_EQ(text.find(credential.substr(i, 3)), std::string::npos) << text;
        }
    }
}

TEST(PairingCode, ExtraKeysAndWhiteSpaceInsideTheJsonAreFine) {
    // The id "abc" is no key at all, yet it parses: parsing looks at the JSON types, and the id's
    // length and digits are left to check_pairing_payload.
    auto r = parse_pairing_code(code_of(R"( {"x":{"deep":[1]},"t":"s","r":[],"n":"abc"} )"
                                        "\n"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->n, "abc");
    EXPECT_TRUE(r->r.empty());
    EXPECT_EQ(r->t, "s");
}

TEST(PairingCode, ChecksRunInOrderWithTheirMessages) {
    struct Case {
        PairingPayload payload;
        std::string text;
    };
    // Still 64 characters, so the length check passes and the digit check has to find the g in the
    // last place.
    const std::string upper_g = std::string(kKey).substr(0, 63) + "g";
    // The order is credential present, credential length, id length, hex digits, then curve point.
    // Several cases break two rules to pin it: "bad" with an overlong credential reports the
    // credential. The bad-digit ids are all built to 64 bytes, otherwise the length message would
    // come first.
    const Case cases[] = {
        {{kKey, {}, ""}, "配对码缺少访问凭据段"},
        {{"bad", {}, ""}, "配对码缺少访问凭据段"},  // the credential is checked before the node id
        {{"bad", {}, std::string(kMaxCredentialBytes + 1, 'x')}, "配对码访问凭据过长"},
        {{std::string(kKey).substr(0, 63), {}, "s"}, "配对码设备标识长度错误"},
        {{std::string(kKey) + "0", {}, "s"}, "配对码设备标识长度错误"},
        {{"", {}, "s"}, "配对码设备标识长度错误"},
        {{upper_g, {}, "s"}, "invalid digit found in string"},
        {{"g" + std::string(kKey).substr(1), {}, "s"}, "invalid digit found in string"},
        {{"+f" + std::string(kKey).substr(2), {}, "s"}, "invalid digit found in string"},
        {{" f" + std::string(kKey).substr(2), {}, "s"}, "invalid digit found in string"},
        {{"\xc3\xa9" + std::string(kKey).substr(2), {}, "s"},
         "invalid digit found in string"},  // "é": 2 bytes
        {{kNotAPoint, {}, "s"}, "配对码设备标识无效: not a valid Ed25519 public key"},
        // The identity decompresses but has small order; such a key cannot be a real host.
        {{"01" + std::string(62, '0'), {}, "s"}, "配对码设备标识无效: not a valid Ed25519 public key"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_error(c.payload), c.text) << c.payload.n;
}

// The other side of the limit from the table above, where one byte more is refused.
TEST(PairingCode, LongestFramableCredentialIsAccepted) {
    auto r = check_pairing_payload({kKey, {}, std::string(kMaxCredentialBytes, 'x')});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->credential.size(), kMaxCredentialBytes);
}

TEST(PairingCode, UpperCaseNodeIdIsAcceptedAndShownInLowerCase) {
    std::string upper = kKey;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto payload = parse_pairing_code(code_of(payload_json(upper, "secret")));
    ASSERT_TRUE(payload.ok()) << payload.error().text();
    auto target = check_pairing_payload(*payload);
    ASSERT_TRUE(target.ok()) << target.error().text();
    // The text form is normalised to lower case, while the bytes come from the digit pairs: "f2"
    // first and "06" last.
    EXPECT_EQ(target->host_node_id_text, kKey);
    EXPECT_EQ(target->host_node_id[0], 0xf2);
    EXPECT_EQ(target->host_node_id[31], 0x06);
    EXPECT_EQ(target->credential, "secret");
}

TEST(PairingCode, RelayEntriesThatDoNotParseAreDroppedInOrder) {
    struct Case {
        std::vector<std::string> relays;
        std::vector<std::string> kept;
    };
    // A bad relay entry does not fail the code, and a list with nothing usable gives an empty
    // result, not an error. Kept entries hold their order and their text, so ":443" stays although
    // it is the default for https.
    const Case cases[] = {
        {{"not a url", "https://relay.example.net"}, {"https://relay.example.net"}},
        {{"https://b.example:443", "", "relay", "https://a.example/x?y=1", "ht tp://x"},
         {"https://b.example:443", "https://a.example/x?y=1"}},
        {{}, {}},
        {{"::", "/relative/path"}, {}},
    };
    for (const auto& c : cases) {
        auto target = check_pairing_payload({kKey, c.relays, "s"});
        ASSERT_TRUE(target.ok()) << target.error().text();
        std::vector<std::string> kept;
        for (const auto& url : target->relay_urls) kept.emplace_back(url.buffer());
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(PairingCode, EncodeWritesTheKeysInOrderAndRoundTrips) {
    const PairingPayload payload{kKey, {"https://a.example", "https://b.example"}, "秘密 \"quoted\"\n"};
    auto code = encode_pairing_code(payload);
    ASSERT_TRUE(code.ok()) << code.error().text();
    ASSERT_EQ(code->rfind("OV1.", 0), 0u);
    // Reads the JSON behind the prefix directly, because a round trip through the parser could not
    // show the order of the keys.
    auto json = base64url_decode(code->substr(4));
    ASSERT_TRUE(json.ok());
    const std::string text(json->begin(), json->end());
    EXPECT_EQ(text.rfind(R"({"n":")", 0), 0u) << text;
    EXPECT_LT(text.find(R"("r":)"), text.find(R"("t":)"));
    auto back = parse_pairing_code(*code);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, payload);
    // A JSON string must be valid UTF-8, so a lone 0xff can't be encoded and the caller gets an
    // error instead of a code.
    EXPECT_FALSE(encode_pairing_code({"\xff", {}, "s"}).ok());
}

}  // namespace
}  // namespace orvik::tunnel
