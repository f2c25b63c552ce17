/*
 * Tests the gate that follows a browser's whole byte stream to the host, not just its first head.
 * Input comes in arbitrary pieces; each step tells how much it consumed, what may be forwarded and
 * whether the stream is refused. The gate holds a head back until it is complete and judged, then
 * tracks the body by length or chunks to find where the next head starts. After an upgrade request
 * it needs to hear the host's answer, which a separate watcher reads from the status line, before
 * it lets bytes through unchecked. A refusal is final for the connection.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tunnel/request_stream_check.hpp"

namespace orvik::tunnel {
namespace {

constexpr std::uint16_t kPort = 8088;

struct Outcome {
    std::string forwarded;  // what reached the host, in order
    std::optional<Refusal> refusal;
};

// Feeds the pieces as separate reads, as the relay does.
Outcome run(const std::vector<std::string>& pieces) {
    // One check serves all pieces, because its place in the stream has to survive from one read to
    // the next.
    RequestStreamCheck check(kPort);
    Outcome out;
    for (const auto& piece : pieces) {
        std::string_view input = piece;
        while (!input.empty()) {
            const GateStep step = check.feed(input);
            // Appended before the refusal is looked at, since a refusing step can still carry
            // bytes to forward, such as a bad chunk size line.
            out.forwarded.append(step.forward);
            if (step.refusal) {
                out.refusal = step.refusal;
                return out;
            }
            // The loop moves on by this count alone, so a step without a refusal has to take at
            // least one byte.
            EXPECT_GT(step.consumed, 0u);
            input.remove_prefix(step.consumed);
        }
    }
    return out;
}

std::string get(const std::string& extra = "", const std::string& path = "/") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n" + extra + "\r\n";
}

// The length is taken from the body, so the framing is right unless extra adds a second
// Content-Length or a Transfer-Encoding.
std::string post(const std::string& body, const std::string& extra = "") {
    return "POST /api HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// Its Host is the proxy's own, so the fetch headers are all that mark it as foreign. Both of them
// do, and the tests expect Site, which shows that the site is judged before the origin.
const std::string kCrossSite = get("Sec-Fetch-Site: cross-site\r\nOrigin: http://lab-news.example\r\n", "/x");

TEST(RequestStreamCheck, EachRequestHeadIsJudgedByItsFetchSiteAndOrigin) {
    struct Case {
        const char* what;
        std::string head;
        std::optional<Refusal> refusal;
    };
    // Of the site values just same-origin and none pass, and an unknown one is refused. Same-site
    // is not enough, because ports don't count for a site: a page from another port of this
    // machine has that value too. Tools that send neither header pass. An origin has to match in
    // scheme, name and port with nothing after it, so even a closing slash is refused.
    const Case cases[] = {
        {"own origin", get("Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:8088\r\n"), std::nullopt},
        {"own origin by name", get("Origin: http://localhost:8088\r\n"), std::nullopt},
        {"typed address", get("Sec-Fetch-Site: none\r\n"), std::nullopt},
        {"plain tool: neither header", get(), std::nullopt},
        {"letter case of the value", get("Sec-Fetch-Site: Same-Origin\r\n"), std::nullopt},
        {"cross-site", get("Sec-Fetch-Site: cross-site\r\n"), Refusal::Site},
        {"another host's proxy port", get("Sec-Fetch-Site: same-site\r\n"), Refusal::Site},
        {"unknown value", get("Sec-Fetch-Site: nonsense\r\n"), Refusal::Site},
        {"foreign origin", get("Origin: http://lab-news.example\r\n"), Refusal::Origin},
        {"foreign origin, site claims none", get("Sec-Fetch-Site: none\r\nOrigin: http://evil.example\r\n"),
         Refusal::Origin},
        {"another port of ours", get("Origin: http://127.0.0.1:8089\r\n"), Refusal::Origin},
        {"our remote page's scheme", get("Origin: orvik-ui://remote\r\n"), Refusal::Origin},
        {"opaque origin", get("Origin: null\r\n"), Refusal::Origin},
        {"https is another origin", get("Origin: https://127.0.0.1:8088\r\n"), Refusal::Origin},
        {"origin with a path", get("Origin: http://127.0.0.1:8088/\r\n"), Refusal::Origin},
        {"two origins", get("Origin: http://127.0.0.1:8088\r\nOrigin: http://evil.example\r\n"),
         Refusal::Malformed},
        {"two fetch sites", get("Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n"),
         Refusal::Malformed},
        {"foreign Host still counts", "GET / HTTP/1.1\r\nHost: evil.example:8088\r\n\r\n", Refusal::Host},
    };
    for (const auto& c : cases) {
        const Outcome out = run({c.head});
        EXPECT_EQ(out.refusal, c.refusal) << c.what;
        // A refused head leaves nothing behind on the way to the host, not even its first line.
        EXPECT_EQ(out.forwarded, c.refusal ? "" : c.head) << c.what;
    }
}

TEST(RequestStreamCheck, BodiesAreFramedTheWayTheGatewayFramesThem) {
    const std::string chunked_head = get("Transfer-Encoding: chunked\r\n", "/upload");
    struct Case {
        const char* what;
        std::string stream;
        std::string forwarded;  // empty: all of stream
        std::optional<Refusal> refusal;
    };
    const std::string body_like_a_request = "GET /x HTTP/1.1\r\nHost: evil.example:8088\r\n\r\n";
    // Chunk sizes are hexadecimal and may be followed by an extension: "5;ext=1" announces the
    // five bytes of hello and "1A" the 26 bytes of z. The zero chunk does not end the body yet;
    // the trailer lines and their blank line still belong to it.
    const std::string chunked =
        chunked_head + "5;ext=1\r\nhello\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    // Where a length and chunking, or two lengths, stand in one head, two readers could disagree
    // on where the body ends, so the head is refused even if the lengths are equal. In "3"
    // followed by "abcd" the d stands where the line end belongs; that line is still forwarded,
    // and then the stream is refused.
    const Case cases[] = {
        {"a body that looks like a foreign request is only a body", post(body_like_a_request) + get(), "",
         std::nullopt},
        {"several requests, the third foreign", get() + post("abc") + kCrossSite + get(), get() + post("abc"),
         Refusal::Site},
        {"chunked body then a foreign request", chunked + kCrossSite, chunked, Refusal::Site},
        {"chunked body then our own request", chunked + get(), "", std::nullopt},
        {"bare line feeds in chunk framing", chunked_head + "3\nabc\n0\n\n" + get(), "", std::nullopt},
        {"length and chunking together", post("abc", "Transfer-Encoding: chunked\r\n"), "",
         Refusal::Malformed},
        {"other transfer coding", get("Transfer-Encoding: gzip, chunked\r\n"), "", Refusal::Malformed},
        {"two lengths", post("abc", "Content-Length: 3\r\n"), "", Refusal::Malformed},
        {"signed length", get("Content-Length: +3\r\n"), "", Refusal::Malformed},
        // Framing lines of an admitted request go on as they come; the gateway rejects the bad one too.
        {"bad chunk size", chunked_head + "zz\r\n" + get(), chunked_head + "zz\r\n", Refusal::Malformed},
        {"chunk data longer than declared", chunked_head + "3\r\nabcd\r\n", chunked_head + "3\r\nabcd\r\n",
         Refusal::Malformed},
        {"oversized chunk size", chunked_head + "1000000000000000\r\n", chunked_head + "1000000000000000\r\n",
         Refusal::Malformed},
    };
    for (const auto& c : cases) {
        const Outcome out = run({c.stream});
        EXPECT_EQ(out.refusal, c.refusal) << c.what;
        // An empty expectation means the whole stream when nothing is refused, but really nothing
        // when there is a refusal.
        EXPECT_EQ(out.forwarded, c.forwarded.empty() && !c.refusal ? c.stream : c.forwarded) << c.what;
    }
}

TEST(RequestStreamCheck, AnUpgradeGoesOpaqueOnlyWhenTheHostSwitches) {
    const std::string upgrade =
        get("Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
            "Origin: http://127.0.0.1:8088\r\nSec-Fetch-Site: same-origin\r\n",
            "/ws");
    // Ends in a request that would be refused if it were read as one, so its passing proves that
    // the gate has stopped looking.
    const std::string frames = "\x81\x05hello" + kCrossSite;  // anything at all
    enum class Host { Silent, Switches, Declines };
    struct Case {
        const char* what;
        std::string request;
        Host host;
        std::string after;  // what the browser sends once the host has answered
        std::optional<Refusal> refusal;
    };
    // The host's switch opens the gate under four conditions: the request names a protocol in
    // Upgrade, lists upgrade in Connection, has no body and is the first on the connection. The
    // later cases each miss one of them and still report a switch, and the next head is checked
    // all the same.
    const Case cases[] = {
        {"switched: anything passes", upgrade, Host::Switches, frames, std::nullopt},
        {"declined: the next head is checked", upgrade, Host::Declines, kCrossSite, Refusal::Site},
        {"declined: frames are not a request", upgrade, Host::Declines, frames, Refusal::Host},
        {"no answer yet: still checked", upgrade, Host::Silent, kCrossSite, Refusal::Site},
        {"an empty Upgrade asks for nothing", get("Connection: upgrade\r\nUpgrade:\r\n"), Host::Switches,
         kCrossSite, Refusal::Site},
        {"Upgrade without Connection: upgrade", get("Upgrade: websocket\r\n"), Host::Switches, kCrossSite,
         Refusal::Site},
        {"an upgrade with a body", post("ab", "Connection: upgrade\r\nUpgrade: h2c\r\n"), Host::Switches,
         kCrossSite, Refusal::Site},
        // Only the first request's answer is known to be the host's first bytes.
        {"an upgrade after another request", get() + upgrade, Host::Switches, kCrossSite, Refusal::Site},
    };
    for (const auto& c : cases) {
        RequestStreamCheck check(kPort);
        const GateStep sent = check.feed(c.request);
        ASSERT_FALSE(sent.refusal) << c.what;
        EXPECT_EQ(sent.forward, c.request) << c.what;
        if (c.host != Host::Silent) check.host_answered(c.host == Host::Switches);
        const GateStep next = check.feed(c.after);
        EXPECT_EQ(next.refusal, c.refusal) << c.what;
        EXPECT_EQ(next.forward, c.refusal ? "" : c.after) << c.what;
        // In this table a stream that is not refused is one that has switched, so the two
        // expectations can share one field.
        EXPECT_EQ(check.opaque(), !c.refusal) << c.what;
    }

    // Frames the browser sent before the host's 101 belong to neither protocol for sure.
    RequestStreamCheck early(kPort);
    // The upgrade request goes out, but the five bytes behind it do not: until the host answers it
    // is open whether they are frames or the start of a request.
    EXPECT_EQ(early.feed(upgrade + "\x81\x05hel").forward, upgrade);
    EXPECT_TRUE(early.awaiting_switch());
    early.host_answered(true);
    EXPECT_FALSE(early.awaiting_switch());
    // Even the host's switch does not release the stream after such early bytes. It is refused as
    // malformed instead of going on with a frame that has lost its start.
    EXPECT_EQ(early.feed("lo").refusal, Refusal::Malformed);
}

TEST(RequestStreamCheck, RawRequestsNoBrowserSendsAreMalformed) {
    const std::string host = "Host: 127.0.0.1:8088\r\n";
    struct Case {
        const char* what;
        std::string stream;
    };
    // Some readers end a line at a lone CR and others take it as part of the value. For the
    // former, "X-Note: a\rHost: evil.example" holds a second Host, so a lone CR is refused
    // wherever lines are read: in request lines, headers, chunk sizes and trailers, and in later
    // requests as well.
    const Case cases[] = {
        {"CONNECT to elsewhere", "CONNECT evil.example:443 HTTP/1.1\r\n" + host + "\r\n"},
        {"CONNECT in lower case", "connect evil.example:443 HTTP/1.1\r\n" + host + "\r\n"},
        {"bare CR in a header value", get("X-Note: a\rHost: evil.example\r\n")},
        {"bare CR before the line end", get("X-Note: a\r\r\n")},
        {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\n" + host + "\r\n"},
        {"bare CR in a second request", get() + get("X: \r1\r\n")},
        {"bare CR in a chunk line", get("Transfer-Encoding: chunked\r\n") + "3;x=\r1\r\nabc\r\n"},
        {"bare CR in a trailer", get("Transfer-Encoding: chunked\r\n") + "0\r\nX: \ry\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({c.stream}).refusal, Refusal::Malformed) << c.what;
        // The status line up to the reason phrase is 24 characters long.
        EXPECT_EQ(refusal_response(Refusal::Malformed).substr(0, 24), "HTTP/1.1 400 Bad Request") << c.what;
    }
}

TEST(SwitchWatch, OnlyA101StatusLineSwitches) {
    struct Case {
        std::string answer;
        std::optional<bool> switched;  // nullopt: still undecided
    };
    // The character after 101 matters: a space or CR completes the code, while 1010 is another
    // number. Letter case and the version have to match exactly. An answer that is still a
    // beginning of the wanted line, like "HTTP/1.1 10", stays undecided.
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n", true},
        {"HTTP/1.1 101\r\n", true},
        {"HTTP/1.1 200 OK\r\n", false},
        {"HTTP/1.1 1010 x\r\n", false},
        {"HTTP/1.0 101 Switching Protocols\r\n", false},
        {"http/1.1 101 x\r\n", false},
        {" HTTP/1.1 101 x\r\n", false},
        {"HTTP/1.1 10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SwitchWatch whole;
        EXPECT_EQ(whole.feed(c.answer), c.switched) << c.answer;
        // A byte at a time decides the same.
        SwitchWatch bytes;
        std::optional<bool> decided;
        for (char ch : c.answer) {
            // The condition asks whether there is a verdict, not whether it is true, so a "no" is
            // kept as well. The verdict can fall in the middle of the answer, hence the variable
            // outside the loop.
            if (auto d = bytes.feed(std::string_view(&ch, 1))) decided = d;
        }
        EXPECT_EQ(decided, c.switched) << c.answer;
        EXPECT_EQ(bytes.decided(), c.switched.has_value()) << c.answer;
    }
}

TEST(RequestStreamCheck, ReadsSplitAnywhereGiveTheSameResult) {
    const std::string chunked = get("Transfer-Encoding: chunked\r\n", "/up") + "4\r\nwxyz\r\n0\r\n\r\n";
    // The first stream has a body containing a blank line, which a split must not turn into the
    // end of a head, and a foreign request with a good one behind it that may not get through. The
    // second mixes bare line feeds with CRLF and passes as a whole.
    const std::string streams[] = {
        get() + post("body\r\n\r\n") + chunked + get() + kCrossSite + get(),
        "GET / HTTP/1.1\nHost: 127.0.0.1:8088\n\n" + chunked + get(),
    };
    for (const auto& stream : streams) {
        const Outcome whole = run({stream});
        // Tries each cut into two non-empty pieces, so line ends, chunk sizes and heads are all
        // broken at every position once.
        for (std::size_t a = 1; a < stream.size(); ++a) {
            const Outcome two = run({stream.substr(0, a), stream.substr(a)});
            EXPECT_EQ(two.forwarded, whole.forwarded) << "split at " << a;
            EXPECT_EQ(two.refusal, whole.refusal) << "split at " << a;
        }
        std::vector<std::string> bytes;
        for (char c : stream) bytes.emplace_back(1, c);
        const Outcome single = run(bytes);
        EXPECT_EQ(single.forwarded, whole.forwarded);
        EXPECT_EQ(single.refusal, whole.refusal);
    }
}

TEST(RequestStreamCheck, NothingOfAHeadIsPassedBeforeItIsWhole) {
    RequestStreamCheck check(kPort);
    const std::string head = get();
    const GateStep first = check.feed(head.substr(0, 10));
    EXPECT_TRUE(first.forward.empty());
    // Consumed but not forwarded: the gate keeps these ten bytes itself, so the caller must drop
    // them and not feed them again. They come back in front of the rest once the head is whole.
    EXPECT_EQ(first.consumed, 10u);
    EXPECT_FALSE(check.at_request_start());
    const GateStep rest = check.feed(head.substr(10));
    EXPECT_EQ(rest.forward, head);
    EXPECT_TRUE(check.at_request_start());

    // Refused for good: later input is refused too.
    EXPECT_EQ(check.feed(kCrossSite).refusal, Refusal::Site);
    // A request that is fine by itself gets the first refusal's reason again, not a fresh
    // judgement.
    EXPECT_EQ(check.feed(get()).refusal, Refusal::Site);
}

TEST(RequestStreamCheck, HeadsAndFramingLinesHaveLimits) {
    // No line end follows, so the gate has to give up on size alone. Feeding it in two pieces
    // shows that the limit applies to the head as collected, not to a single read.
    const std::string big =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nX: " + std::string(kRequestHeadLimit, 'a');
    EXPECT_EQ(run({big}).refusal, Refusal::Malformed);
    EXPECT_EQ(run({big.substr(0, 100), big.substr(100)}).refusal, Refusal::Malformed);
    const std::string chunked = get("Transfer-Encoding: chunked\r\n");
    // Chunk lines have a limit of their own, which stops an extension that never ends. Trailers
    // are held to the head limit, even when the line is complete as in the next case.
    EXPECT_EQ(run({chunked + "5;" + std::string(kChunkLineLimit, 'e')}).refusal, Refusal::Malformed);
    EXPECT_EQ(run({chunked + "0\r\n" + std::string(kRequestHeadLimit, 't') + ": x\r\n"}).refusal,
              Refusal::Malformed);
}

}  // namespace
}  // namespace orvik::tunnel
