// The access request parser and the bounds on connections waiting for their exchange.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/access_request.hpp"
#include "host/pending_access.hpp"

namespace orvik::host {
namespace {

using State = AccessRequestParser::State;

// Checks the two steps before a connection is granted, using hand-built bytes and plain connection
// numbers. AccessRequestParser is fed chunks while it reports NeedMore, returns how many bytes it
// took and ends as Complete or Malformed. PendingAccess returns from admit() the connections that
// must give way, and settle() takes out one that has been decided.
std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(AccessRequestParser, TakesExactlyTheRequestWhateverTheChunking) {
    const std::string credential(300, 'c');
    // The length follows the first byte with its high byte first: 0x01 0x2C is 300.
    const std::string request = std::string("\x01\x01\x2C", 3) + credential;
    const auto input = bytes(request + "GET / HTTP/1.1\r\n");  // the viewer's own bytes follow
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, input.size()}) {
        SCOPED_TRACE(chunk);
        AccessRequestParser parser;
        std::size_t taken = 0;
        while (parser.state() == State::NeedMore && taken < input.size()) {
            const std::size_t n = std::min(chunk, input.size() - taken);
            // Advances by what was taken, not by what was offered. With chunks of 7, 43 full
            // chunks cover 301 of the 303 bytes, and the next one gives up only 2.
            taken += parser.feed(std::span(input).subspan(taken, n));
        }
        EXPECT_EQ(parser.state(), State::Complete);
        EXPECT_EQ(taken, request.size());
        EXPECT_EQ(parser.credential(), credential);
        EXPECT_EQ(parser.wanted(), 0u);
    }
}

TEST(AccessRequestParser, RefusesBadHeadersAndRequestsCutShort) {
    struct Case {
        const char* name;
        std::string input;
        bool cut;  // the stream ends after the input
        std::string detail;
    };
    // 0x04 0x01 is 1025, one above the limit, and is refused from the header alone, before any
    // credential byte arrives.
    const Case cases[] = {
        {"wrong first byte", std::string("GET", 3), false,
         "first byte is 0x47, not an authentication request"},
        {"empty credential", std::string("\x01\x00\x00", 3), false, "empty credential"},
        {"beyond the limit", std::string("\x01\x04\x01", 3), false, "credential length 1025 exceeds 1024"},
        {"header cut short", std::string("\x01\x00", 2), true, "request cut short: eof"},
        {"credential cut short", std::string("\x01\x00\x05secr", 7), true,
         "credential of 5 bytes cut short: eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessRequestParser parser;
        parser.feed(bytes(c.input));
        // A short input by itself leaves the parser waiting; the end of the stream has to be
        // reported to it.
        if (c.cut) parser.cut_short("eof");
        EXPECT_EQ(parser.state(), State::Malformed);
        EXPECT_EQ(parser.detail(), c.detail);
        EXPECT_TRUE(parser.credential().empty());
        EXPECT_EQ(parser.wanted(), 0u);
    }
}

TEST(PendingAccess, OldestWaitingConnectionGivesWayPerSourceThenInAll) {
    // Two per source, three in all.
    PendingAccess pending(2, 3);
    EXPECT_TRUE(pending.admit(1, "a").empty());
    EXPECT_TRUE(pending.admit(2, "a").empty());
    EXPECT_EQ(pending.admit(3, "a"), std::vector<std::uint64_t>{1});  // source a is full
    EXPECT_TRUE(pending.admit(4, "b").empty());
    EXPECT_EQ(pending.admit(5, "c"), std::vector<std::uint64_t>{2});  // all are full: the oldest goes
    pending.settle(4);                                                // decided: no longer waiting
    // Settling twice must change nothing, or the final count would not be 3 (connections 3, 5 and
    // 6).
    pending.settle(4);
    EXPECT_TRUE(pending.admit(6, "b").empty());
    EXPECT_EQ(pending.size(), 3u);
}

}  // namespace
}  // namespace orvik::host
