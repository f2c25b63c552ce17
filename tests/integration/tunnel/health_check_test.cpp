// The health check through a real host, against nginx and against a scripted gateway.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/health_check.hpp"
#include "tunnel/host_stream.hpp"
#include "tunnel_fixture.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the health check over a real host connection and judges both its result and the log lines
// it leaves. The first tests share one link: a check connects and authenticates when needed, a
// later check reuses that grant, and connect_host puts a fresh connection in the slot that has to
// authenticate again. The parameterized test swaps nginx for a scripted TCP server behind the
// host, so each case chooses the reply bytes, the pauses and the moment of closing. It builds its
// own gateway, host, endpoint and link, because the host is given the gateway's address when it is
// created.
class HealthCheckTest : public TunnelFixture {};

TEST_F(HealthCheckTest, PassesAgainstNginxAndLogsEachStep) {
    auto healthy = run_on(runtime_, tunnel::check_host_health(*link_, endpoint_));
    ASSERT_TRUE(healthy.ok()) << healthy.error().text();
    const std::string id = host_.node_id();
    const auto texts = log_texts();
    // Compared by index from the very first log line, so a new line logged before or between these
    // steps shifts the rest and fails the test.
    const std::vector<std::string> expected = {
        "endpoint_build ipv4_only=false", "transport_connect_start host_node_id=" + id,
        "transport_connected host_node_id=" + id, "auth_succeeded host_node_id=" + id};
    // One more than the four listed: the success line is read as texts[4] below, and the assert
    // stops the test before that index could run past the end.
    ASSERT_GE(texts.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(texts[i], expected[i]);
    EXPECT_TRUE(texts[4].starts_with("health_check_succeeded host_node_id=" + id + " response_bytes="));
    EXPECT_TRUE(link_->is_authenticated());
}

TEST_F(HealthCheckTest, RefusedCredentialFailsWithTheRefusalText) {
    auto refused_link = make_link("not-a-credential");
    auto healthy = run_on(runtime_, tunnel::check_host_health(*refused_link, endpoint_));
    ASSERT_FALSE(healthy.ok());
    EXPECT_EQ(healthy.error().text(), "主机拒绝了访问(配对码无效/已吊销/已过期)");
    EXPECT_EQ(log_count("auth_failed host_node_id=" + host_.node_id() + " reply="), 1u);
    EXPECT_FALSE(refused_link->is_authenticated());
    EXPECT_TRUE(refused_link->connection().has_value());  // a refusal keeps the connection
    if (auto c = refused_link->take_connection()) c->close(0, "done");
}

TEST_F(HealthCheckTest, AuthenticatesOncePerConnectionAndAgainAfterReconnect) {
    ASSERT_TRUE(run_on(runtime_, tunnel::check_host_health(*link_, endpoint_)).ok());
    ASSERT_TRUE(run_on(runtime_, tunnel::check_host_health(*link_, endpoint_)).ok());
    // Two checks but one grant: the second found the connection already authenticated and did not
    // send the credential again.
    EXPECT_EQ(log_count("auth_succeeded"), 1u);
    // A new connection in the slot must authenticate again.
    auto reconnected = run_on(runtime_, tunnel::connect_host(*link_, endpoint_));
    ASSERT_TRUE(reconnected.ok()) << reconnected.error().text();
    // connect_host only connects; presenting the credential is left to the check that follows.
    EXPECT_FALSE(link_->is_authenticated());
    ASSERT_TRUE(run_on(runtime_, tunnel::check_host_health(*link_, endpoint_)).ok());
    EXPECT_EQ(log_count("auth_succeeded"), 2u);
}

TEST_F(HealthCheckTest, AGrantOnAnEarlierConnectionNeverCountsForTheOneInTheSlot) {
    // A stream opener that authenticated the old connection can finish after the supervisor stored
    // a new one: the new connection is still a stranger to the host and must present the credential.
    ASSERT_TRUE(run_on(runtime_, tunnel::check_host_health(*link_, endpoint_)).ok());
    // Taken before the reconnect, so its number still names the old connection once the slot holds
    // another.
    const auto earlier = link_->connection_entry();
    ASSERT_TRUE(earlier && earlier->authenticated);
    ASSERT_TRUE(run_on(runtime_, tunnel::connect_host(*link_, endpoint_)).ok());
    // The late grant arrives with the old number and must not match the entry now in the slot. If
    // the number were ignored, the link would count as authenticated, the next check would skip
    // the credential and the count below would stay at 1.
    link_->mark_authenticated(earlier->number);
    EXPECT_FALSE(link_->is_authenticated());
    ASSERT_TRUE(run_on(runtime_, tunnel::check_host_health(*link_, endpoint_)).ok());
    EXPECT_EQ(log_count("auth_succeeded"), 2u);
    EXPECT_TRUE(link_->is_authenticated());
}

// A gateway that answers every connection with a fixed script.
class ScriptedGateway {
public:
    using Script = std::function<void(tcp::socket&)>;
    // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
    // so address() can be used, and clients can connect, as soon as the constructor returns.
    explicit ScriptedGateway(Script script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag is set before the waking connection, or serve() would take that
    // for a client and block in accept() again. The accept thread is joined before the handlers,
    // so handlers_ no longer grows while it is walked. A script that is still sleeping holds up
    // the destructor until it is done.
    ~ScriptedGateway() {
        stopping_ = true;
        // A blocking accept() does not notice close(); wake it with one last connection.
        boost::system::error_code ignored;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
        for (auto& t : handlers_) t.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void serve() {
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            // The flag is tested again after accept(), because the connection that wakes it for
            // shutdown arrives here like any other.
            if (ec || stopping_) return;
            // One thread for each connection, so a script that sleeps does not keep the next
            // client from being accepted. The handler owns the socket, which therefore stays open
            // for as long as the script runs.
            handlers_.emplace_back([this, s = std::move(socket)]() mutable {
                // Read the request head first, as a real server would.
                std::string head;
                boost::system::error_code read_ec;
                asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", read_ec);
                script_(s);
            });
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    Script script_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> handlers_;
};

void send(tcp::socket& s, const std::string& bytes) {
    // The host may have hung up before the script is done; a failed write is dropped, since the
    // verdict rests on what the health check returns.
    boost::system::error_code ignored;
    asio::write(s, asio::buffer(bytes), ignored);
}

struct GatewayCase {
    const char* name;
    ScriptedGateway::Script script;
    bool passes;
    const char* error;  // when it fails
};

class HealthReplyTest : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(HealthReplyTest, JudgesTheReply) {
    const GatewayCase& c = GetParam();
    // Declared first and so destroyed last: the host that connects to it is gone by the time the
    // gateway stops.
    ScriptedGateway gateway(c.script);
    AppDataSandbox sandbox;
    Runtime runtime(2);
    HostFixture host(HostOptions{.gateway = gateway.address(), .extra_args = {}});
    auto endpoint = tunnel::build_endpoint(runtime.executor(), false).value();
    transport::NodeAddr address;
    address.id = tunnel::decode_host_node_id(host.node_id()).value();
    address.direct.push_back(host.address());
    tunnel::HostLink link(runtime.executor(), tunnel::parse_pairing_code(host.pairing_code()).value().t,
                          address);

    const auto started = std::chrono::steady_clock::now();
    auto healthy = run_on(runtime, tunnel::check_host_health(link, endpoint));
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.passes) {
        EXPECT_TRUE(healthy.ok()) << healthy.error().text();
    } else {
        ASSERT_FALSE(healthy.ok());
        EXPECT_EQ(healthy.error().text(), c.error);
    }
    // The script stays silent for 12 seconds, so a failure after at least 10 shows that the check
    // waited out its limit instead of giving up early.
    if (std::string(c.name) == "Silent") {
        EXPECT_GE(took, std::chrono::seconds(10));
    }
    if (std::string(c.name) == "HugeHeaderBlock") {
        // Reading stops with the chunk that takes the buffer past 65,536 bytes.
        const std::string log = read_file(sandbox.app_dir() / "logs" / "viewer-ui.log");
        const auto at = log.find("response_bytes=");
        ASSERT_NE(at, std::string::npos);
        // 15 is the length of "response_bytes="; stoul then reads digits up to the first other
        // character.
        const auto bytes = std::stoul(log.substr(at + 15));
        EXPECT_GT(bytes, 65536u);
        EXPECT_LE(bytes, 65536u + 4096u);
    }
    if (auto connection = link.take_connection()) connection->close(0, "done");
    endpoint->close();
}

// 25 bytes of status line and header name plus 70,000 of filler make 70,025. That is above the
// 69,632 (65,536 + 4,096) allowed by the test, so a check that read everything would fail it.
const std::string kHuge = "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(70000, 'a');

// The test body recognises Silent and HugeHeaderBlock by name, so renaming one silently drops its
// extra assertions. GoogleTest also needs these names to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Gateway, HealthReplyTest,
    ::testing::Values(GatewayCase{"Http10NotFound",
                                  [](tcp::socket& s) { send(s, "HTTP/1.0 404 Not Found\r\n\r\n"); }, true,
                                  ""},
                      GatewayCase{"OkThenClose", [](tcp::socket& s) { send(s, "OK"); }, false,
                                  "远程显微镜暂时无法访问，请确认显微镜端已开启远程访问并保持在线，然后重试"},
                      GatewayCase{"HugeHeaderBlock",
                                  [](tcp::socket& s) {
                                      send(s, kHuge);
                                      std::this_thread::sleep_for(
                                          std::chrono::seconds(3));  // stays open, never a blank line
                                  },
                                  true, ""},
                      GatewayCase{"SplitBlankLine",
                                  [](tcp::socket& s) {
                                      // The blank line is cut before its last byte, and the pause
                                      // makes the parts likely to arrive in separate reads. A
                                      // search limited to the newest chunk would see only "\n" and
                                      // miss the end of the head.
                                      send(s, "HTTP/1.1 200 OK\r\n\r");
                                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                      send(s, "\n");
                                      std::this_thread::sleep_for(
                                          std::chrono::seconds(3));  // open: only the blank line ends it
                                  },
                                  true, ""},
                      GatewayCase{"Silent",
                                  [](tcp::socket&) { std::this_thread::sleep_for(std::chrono::seconds(12)); },
                                  false, "远程网关健康检查超时"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::test
