// Redirects of the viewer's own fetch, against two loopback servers: "proxy" stands for the host's
// local proxy, "other" for any other server (another host's proxy, the LAN). Whatever a redirect
// says, the fetch never reaches "other", and only what the final answer carries is received.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "downloads/http_fetch.hpp"
#include "scripted_gateway.hpp"

namespace orvik::test {
namespace {

using namespace orvik::downloads;

// Receiver for the fetches in these tests. A status outside 200 to 299 becomes an error whose
// text, such as "HTTP 302", the tests compare with the fetch's outcome; for a 2xx answer the body
// pieces are joined in the order they come.
class Collector final : public FetchReceiver {
public:
    Status on_head(const ResponseHead& head) override {
        if (head.status < 200 || head.status > 299) return Error("HTTP " + std::to_string(head.status));
        return ok_status();
    }
    Status on_body(const char* data, std::size_t size) override {
        body.append(data, size);
        return ok_status();
    }
    bool stop_requested() override { return false; }
    std::string body;
};

// Writes one Location header per entry, in the order given, so two entries make an answer with two
// Locations. The body "moved" is the five bytes Content-Length announces; a collected body of just
// "a" later shows that a hop's own body was not received.
std::string redirect(const std::string& status, const std::vector<std::string>& locations) {
    std::string headers;
    for (const auto& location : locations) headers += "Location: " + location + "\r\n";
    return response_head(status, headers + "Content-Length: 5\r\n") + "moved";
}

// Content-Length is taken from the body itself, so the answer is complete: "end" is announced as 3
// bytes.
std::string file(const std::string& body) {
    return response_head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// One row of the table. The fetch starts at the path of the first answer, so that entry has to be
// the start of the chain. Paths in answers carry no query, since the gateway drops it before its
// lookup, while requests lists it as sent.
struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> answers;  // path on the proxy -> raw answer
    std::string outcome;                                       // "body:<text>", or the error text
    std::vector<std::string> requests;                         // what the proxy was asked, in order
};

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at any position and the loop
// would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The servers get their ports when they start, so the rows hold the marks @OTHER@, @PROXY@ and
// @PORT@, which the test fills in for each case.
std::vector<Case> cases() {
    // The "other" server really answers this path, so a fetch that went there would end as
    // "body:secret" and not as a plain connection error.
    const std::string secret = "http://@OTHER@/secret/file";
    std::vector<Case> all = {
        {"two Locations, the first elsewhere",
         {{"/start", redirect("302 Found", {secret, "/a/file"})}, {"/a/file", file("a")}},
         kSeveralLocationsText,
         {"GET /start"}},
        {"two Locations, both on the proxy",
         {{"/start", redirect("302 Found", {"/a/file", "/a/file"})}, {"/a/file", file("a")}},
         kSeveralLocationsText,
         {"GET /start"}},
        {"absolute to another port",
         {{"/start", redirect("302 Found", {secret})}},
         kRedirectOffOriginText,
         {"GET /start"}},
        {"another host name for the proxy's port",
         {{"/start", redirect("302 Found", {"http://localhost:@PORT@/a/file"})}},
         kRedirectOffOriginText,
         {"GET /start"}},
        {"to a LAN address",
         {{"/start", redirect("301 Moved Permanently", {"http://192.168.1.10/x/file"})}},
         kRedirectOffOriginText,
         {"GET /start"}},
        {"to https on the proxy's port",
         {{"/start", redirect("302 Found", {"https://@PROXY@/a/file"})}},
         kRedirectOffOriginText,
         {"GET /start"}},
        {"scheme-relative elsewhere",
         {{"/start", redirect("302 Found", {"//@OTHER@/secret/file"})}},
         kRedirectOffOriginText,
         {"GET /start"}},
        {"not a URL",
         {{"/start", redirect("302 Found", {"http://[::1/x"})}},
         kInvalidRedirectText,
         {"GET /start"}},
        {"relative to the root",
         {{"/start", redirect("302 Found", {"/a/file"})}, {"/a/file", file("a")}},
         "body:a",
         {"GET /start", "GET /a/file"}},
        {"relative to the current path",
         {{"/d/e/start", redirect("302 Found", {"../a/file?x=1"})}, {"/d/a/file", file("da")}},
         "body:da",
         {"GET /d/e/start", "GET /d/a/file?x=1"}},
        {"scheme-relative and absolute on the proxy itself",
         {{"/start", redirect("302 Found", {"//@PROXY@/b"})},
          {"/b", redirect("302 Found", {"HTTP://@PROXY@/a/file"})},
          {"/a/file", file("a")}},
         "body:a",
         {"GET /start", "GET /b", "GET /a/file"}},
        {"a 3xx without Location is the answer",
         {{"/start", response_head("302 Found", "")}},
         "HTTP 302",
         {"GET /start"}},
    };
    // Five hops are followed, a sixth is not.
    Case chain{"five hops", {}, "body:end", {}};
    // Builds the longest chain that still succeeds: /start leads to /h1, /h1 to /h2, and so on up
    // to /h followed by kMaxRedirects. With five hops that makes six requests, the last of which
    // gets the file.
    for (int i = 0; i < kMaxRedirects; ++i) {
        const std::string path = i == 0 ? "/start" : "/h" + std::to_string(i);
        chain.answers.emplace_back(path, redirect("302 Found", {"/h" + std::to_string(i + 1)}));
        chain.requests.push_back("GET " + path);
    }
    chain.answers.emplace_back("/h" + std::to_string(kMaxRedirects), file("end"));
    chain.requests.push_back("GET /h" + std::to_string(kMaxRedirects));
    Case too_long = chain;
    // Same chain, but its last path now redirects once more. The expected requests stay as copied:
    // that last path is still asked for, and the redirect it answers with is not followed.
    too_long.name = "six hops";
    too_long.answers.back().second = redirect("307 Temporary Redirect", {"/a/file"});
    // The target exists, so following the extra hop would give "body:a" and fail the comparison
    // clearly, where a missing path would give just another error.
    too_long.answers.emplace_back("/a/file", file("a"));
    too_long.outcome = kTooManyRedirectsText;
    all.push_back(chain);
    all.push_back(too_long);
    // A download is a GET, and a GET stays one whatever the kind of redirect.
    for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other",
                               "307 Temporary Redirect", "308 Permanent Redirect"}) {
        // The expected request lines include the method, so a fetch that changed it after one of
        // these statuses would not match.
        all.push_back({std::string("GET after ") + status,
                       {{"/start", redirect(status, {"/a/file"})}, {"/a/file", file("a")}},
                       "body:a",
                       {"GET /start", "GET /a/file"}});
    }
    return all;
}

// Runs each row against two fresh servers, so neither handlers nor recorded requests carry over
// from one case to the next.
TEST(FetchRedirects, EveryHopStaysOnTheProxy) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ScriptedGateway proxy;
        ScriptedGateway other;
        other.on("/secret/file", [&other](int fd) { other.send_all(fd, file("secret")); });
        const std::string port = proxy.address().substr(proxy.address().find(':') + 1);
        // The marks occur in Location headers and not in bodies, so filling them in leaves the
        // Content-Length computed earlier correct. None of the inserted texts contains a mark, so
        // the order of the three calls does not matter.
        const auto fill = [&](const std::string& text) {
            return replaced(replaced(replaced(text, "@OTHER@", other.address()), "@PROXY@", proxy.address()),
                            "@PORT@", port);
        };
        for (const auto& [path, answer] : c.answers) {
            // The filled answer is moved into the handler because the handler runs later, on a
            // thread of the gateway, when this loop's values are gone.
            proxy.on(path, [&proxy, answer = fill(answer)](int fd) { proxy.send_all(fd, answer); });
        }

        Collector collector;
        const std::string origin = "http://" + proxy.address();
        // The path loses its leading slash and gets it back from the "/" in between: "/start"
        // becomes the origin followed by "/start".
        const FetchOutcome outcome =
            http_fetch(origin + "/" + c.answers.front().first.substr(1), origin, collector);

        // Success and failure are folded into one string, so a row needs a single expected value
        // and a mismatch prints what really happened.
        EXPECT_EQ(outcome.status.ok() ? "body:" + collector.body : outcome.status.error().text(), c.outcome);
        std::vector<std::string> asked;
        // Cuts the protocol version at the last space: "GET /start HTTP/1.1" becomes "GET /start".
        for (const std::string& line : proxy.requests()) asked.push_back(line.substr(0, line.rfind(' ')));
        EXPECT_EQ(asked, c.requests);
        // Checked for the successful rows too. A request is recorded before it is answered, so
        // even one whose answer was thrown away would show here.
        EXPECT_TRUE(other.requests().empty());
    }
}

// The origin rule holds for the URL the fetch is given, not just for redirects, and fails with the
// same text. Neither server needs a handler: the gateway records requests for unknown paths as
// well, so an empty list means that no complete request arrived.
TEST(FetchRedirects, TheFirstURLMustBeOnTheProxyItself) {
    ScriptedGateway proxy;
    ScriptedGateway other;
    Collector collector;
    const FetchOutcome outcome =
        http_fetch("http://" + other.address() + "/secret/file", "http://" + proxy.address(), collector);
    ASSERT_FALSE(outcome.status.ok());
    EXPECT_EQ(outcome.status.error().text(), kRedirectOffOriginText);
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace orvik::test
