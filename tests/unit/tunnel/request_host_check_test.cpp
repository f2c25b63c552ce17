/*
 * Tests the check that decides whether a request head may go through the local proxy. The input is
 * whatever has been read so far, and the verdict is allowed, refused or incomplete; a head is
 * judged once its blank line is there, or refused when it grows past the limit. To pass, it needs
 * one Host header with a loopback name and the proxy's port, and an absolute target has to agree.
 * The answer sent for a refusal is tested as well, since it has to be complete in itself.
 */
#include <gtest/gtest.h>

#include "tunnel/request_host_check.hpp"

namespace orvik::tunnel {
namespace {

constexpr std::uint16_t kPort = 8088;

// Each header line passed in must bring its own CRLF; the one added here forms the blank line that
// ends the head.
std::string get_with(const std::string& header_lines) {
    return "GET / HTTP/1.1\r\n" + header_lines + "\r\n";
}

TEST(RequestHostCheck, OnlyLoopbackNamesAtTheProxyPortPass) {
    struct Case {
        std::string head;
        HeadVerdict verdict;
    };
    // The port is compared as a number, so "08088" equals 8088, and names ignore letter case.
    // White space around the value is dropped, but a space before the colon is refused. Two Host
    // headers are refused in either order, so the result does not depend on which one a server
    // would pick. Without its blank line a head stays incomplete, even when the Host in it is
    // already foreign.
    const Case cases[] = {
        {get_with("Host: 127.0.0.1:8088\r\n"), HeadVerdict::Allowed},
        {get_with("Host: localhost:8088\r\n"), HeadVerdict::Allowed},
        {get_with("Host: LocalHost:8088\r\n"), HeadVerdict::Allowed},
        {get_with("Host: [::1]:8088\r\n"), HeadVerdict::Allowed},
        {get_with("host:\t127.0.0.1:8088 \r\nAccept: */*\r\n"), HeadVerdict::Allowed},
        {get_with("User-Agent: a\r\nHOST: 127.0.0.1:08088\r\n"), HeadVerdict::Allowed},
        {"GET / HTTP/1.1\nHost: 127.0.0.1:8088\n\n", HeadVerdict::Allowed},  // bare line feeds
        {"GET http://127.0.0.1:8088/x HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", HeadVerdict::Allowed},
        // A page that pointed its own name at 127.0.0.1.
        {get_with("Host: attacker.example:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.1.attacker.example:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host: localhost.:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.2:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host: [::2]:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host: [::1\r\n"), HeadVerdict::Refused},
        {get_with("Host: [::1]x:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host: user@127.0.0.1:8088\r\n"), HeadVerdict::Refused},
        // Right name, wrong or missing port (no port means 80).
        {get_with("Host: 127.0.0.1:8089\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.1\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.1:\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.1:808800\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.1:80a8\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.1:-8088\r\n"), HeadVerdict::Refused},
        // Missing, doubled, folded or malformed headers.
        {get_with(""), HeadVerdict::Refused},
        {get_with("Host:\r\n"), HeadVerdict::Refused},
        {get_with("Host: 127.0.0.1:8088\r\nHost: attacker.example:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host: attacker.example:8088\r\nHost: 127.0.0.1:8088\r\n"), HeadVerdict::Refused},
        {get_with("X: a\r\n  Host: 127.0.0.1:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host : 127.0.0.1:8088\r\n"), HeadVerdict::Refused},
        {get_with("Host 127.0.0.1:8088\r\n"), HeadVerdict::Refused},
        {"\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", HeadVerdict::Refused},
        {"GET /\r\nHost: 127.0.0.1:8088\r\n\r\n", HeadVerdict::Refused},
        {"GET  / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", HeadVerdict::Refused},
        // An absolute target names the real destination; a server goes by it, not by Host.
        {"GET http://attacker.example:8088/ HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", HeadVerdict::Refused},
        {"GET HTTP://attacker.example/ HTTP/1.1\r\nHost: localhost:8088\r\n\r\n", HeadVerdict::Refused},
        // Not complete yet.
        {"", HeadVerdict::Incomplete},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n", HeadVerdict::Incomplete},
        {"GET / HTTP/1.1\r\nHost: attacker.example:8088\r\n", HeadVerdict::Incomplete},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_request_head(c.head, kPort), c.verdict) << c.head;
    }
}

TEST(RequestHostCheck, BytesAfterTheHeadDoNotCount) {
    // The declared length of 40 plays no part here: the verdict covers the first head and ends at
    // its blank line. A later request on the same connection therefore needs a check of its own.
    const std::string head = get_with("Host: 127.0.0.1:8088\r\nContent-Length: 40\r\n");
    EXPECT_EQ(check_request_head(head + "Host: attacker.example\r\n\r\nbody", kPort), HeadVerdict::Allowed);
    const std::string pipelined = head + "GET / HTTP/1.1\r\nHost: attacker.example:8088\r\n\r\n";
    EXPECT_EQ(check_request_head(pipelined, kPort), HeadVerdict::Allowed);
}

TEST(RequestHostCheck, AHeadBeyondTheLimitIsRefused) {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nX: ";
    // Leaves exactly five bytes up to the limit. One "a" with the two line ends fills them and
    // passes, and two make the head one byte too long. Five "a" also reach the limit, but without
    // the end of the head, which then no longer fits, so the answer is a refusal and not a wait
    // for more.
    const std::string almost = start + std::string(kRequestHeadLimit - start.size() - 5, 'a');
    EXPECT_EQ(check_request_head(almost, kPort), HeadVerdict::Incomplete);
    EXPECT_EQ(check_request_head(almost + "a\r\n\r\n", kPort), HeadVerdict::Allowed);  // exactly the limit
    EXPECT_EQ(check_request_head(almost + "aa\r\n\r\n", kPort), HeadVerdict::Refused);
    EXPECT_EQ(check_request_head(almost + "aaaaa", kPort), HeadVerdict::Refused);
}

// A missing port stands for 80, the default of http, so the bare name passes when the proxy itself
// is on 80 and fails on 8088. An empty authority fails even there.
TEST(RequestHostCheck, PortEightyMayBeLeftOut) {
    EXPECT_TRUE(is_local_authority("localhost", 80));
    EXPECT_TRUE(is_local_authority("127.0.0.1:80", 80));
    EXPECT_FALSE(is_local_authority("localhost", 8088));
    EXPECT_FALSE(is_local_authority("", 80));
}

TEST(RequestHostCheck, RefusalIsACompleteClosingAnswer) {
    const std::string answer = misdirected_request_response();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 421 Misdirected Request\r\n"));
    const auto blank = answer.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string body = answer.substr(blank + 4);
    // The length must equal the bytes after the blank line: with a larger one the client would
    // wait for more, with a smaller one it would cut the text short.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
}

}  // namespace
}  // namespace orvik::tunnel
