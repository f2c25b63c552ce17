/*
 * Checks that the reader takes exactly one strict JSON value, with no repeated keys or invalid
 * UTF-8, and that the writer reports text it cannot encode as an error result.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

namespace orvik {

TEST(ReadJson, AcceptsOneValueWithSurroundingWhiteSpace) {
    auto r = read_json(" \t\r\n{\"a\": [1, {\"b\": null}]}\n\t ");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)["a"][0], 1);
}

TEST(ReadJson, RefusesWhatIsNotExactlyOneValue) {
    const char* bad[] = {
        "{\"a\":1}x",              // trailing garbage
        "{\"a\":1}{}",             // two values
        "{\"a\":1,\"a\":2}",       // duplicate key
        "{\"o\":{\"k\":1,\"k\":1}}",  // duplicate key in a nested object
        "[{\"k\":1,\"k\":2}]",
        "\xEF\xBB\xBF{}",          // byte order mark
        "{\"a\":\"\xff\"}",        // invalid UTF-8
        "{\"a\":1,}",
        "",
        "{\"a\":1} // note",
    };
    for (const char* text : bad) EXPECT_FALSE(read_json(text).ok()) << text;
}

// Keys must be unique per object, not per document, so a duplicate check has to start afresh for
// each object it enters.
TEST(ReadJson, SameKeyInSiblingObjectsIsFine) {
    EXPECT_TRUE(read_json("[{\"k\":1},{\"k\":2}]").ok());
    EXPECT_TRUE(read_json("{\"a\":{\"k\":1},\"b\":{\"k\":2}}").ok());
}

TEST(WriteJson, KeepsInsertionOrderAndNonAscii) {
    // The keys go in as z, a, m, so output sorted by name would fail the comparison.
    Json j;
    j["z"] = 1;
    j["a"] = "名称";
    j["m"] = json_or_null(std::optional<std::string>{});
    EXPECT_EQ(*write_json(j), "{\"z\":1,\"a\":\"名称\",\"m\":null}");
    // The byte 0xff never occurs in UTF-8.
    EXPECT_FALSE(write_json(Json("\xff")).ok());
}

}  // namespace orvik
