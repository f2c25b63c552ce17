// Bounds that hold however clients behave: the relay's memory with clients that never read, its
// connection limit, and the client's own queue against a relay that floods Pings.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "relay_harness.hpp"
#include "support/eventually.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace transport::relay;

// A /proc/<pid>/status figure in KiB ("VmRSS", "VmHWM"); -1 when missing.
long long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    long long value = -1;
    while (in >> name) {
        if (name == field + ":") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

TEST(RelayLimits, ClientsThatNeverReadKeepTheRelayUnderItsQueueCap) {
    constexpr long long kCap = 16 << 20;
    // Each connection may always queue this much (one live reader is never starved by stuck ones).
    constexpr long long kFloor = 128 << 10;
    constexpr int kStuck = 64;
    RelayProcess relay({"--max-queued-bytes", std::to_string(kCap)});
    Keypair sender_key, reader_key;
    Inbox sender_inbox, reader_inbox;  // outlive the runtime, which runs the handlers
    Runtime rt{2};
    auto sender = make_client(rt, relay.url(), sender_key, sender_inbox);
    auto reader = make_client(rt, relay.url(), reader_key, reader_inbox);
    ASSERT_TRUE(wait_connected(rt, sender, 10s)) << sender->last_error();
    ASSERT_TRUE(wait_connected(rt, reader, 10s)) << reader->last_error();

    std::vector<Keypair> keys(kStuck);
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (const auto& key : keys) {
        stuck.push_back(std::make_unique<RawClient>(relay.port(), 4'096));
        ASSERT_EQ(frame_type(stuck.back()->authenticate(key)), FrameType::Welcome);
    }
    const long long rss_before = status_kib(relay.process().pid(), "VmRSS");
    ASSERT_GT(rss_before, 0);

    // Round robin over the stuck nodes until the relay has been dropping for a good while: every
    // queue it keeps for them is then as full as it will get.
    const std::vector<std::uint8_t> payload(60'000, 0x5a);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (metric(relay.port(), "frames_dropped_total{reason=\"queue_full\"}") < 2'000) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the relay never dropped enough";
        for (const auto& key : keys) sender->send(key.public_key, payload);  // refused locally when full
    }
    const long long queued = metric(relay.port(), "queued_bytes");
    EXPECT_LE(queued, kCap + (kStuck + 2) * kFloor);
    EXPECT_GT(queued, kCap / 2) << "the stuck queues should be holding about the cap";
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed memory in quarantine, so the process size says nothing there.
    const long long peak_kib = status_kib(relay.process().pid(), "VmHWM");
    EXPECT_LT((peak_kib - rss_before) * 1024, kCap + (kStuck + 2) * kFloor + (16 << 20))
        << "relay grew from " << rss_before << " KiB to a peak of " << peak_kib << " KiB";
#endif
    // A node that reads still gets its datagrams while the stuck ones hold the cap.
    EXPECT_TRUE(deliver(*sender, sender_key.public_key, reader_key.public_key, reader_inbox,
                        std::vector<std::uint8_t>(1'200, 3)));
    sender->close();
    reader->close();
}

TEST(RelayLimits, ConnectionsBeyondTheLimitAreToldTheRelayIsFull) {
    RelayProcess relay({"--max-connections", "3"});
    Keypair key_a, key_b, key_c, key_raw;
    Inbox inbox_a, inbox_b, inbox_c;
    Runtime rt{2};
    auto a = make_client(rt, relay.url(), key_a, inbox_a);
    auto b = make_client(rt, relay.url(), key_b, inbox_b);
    ASSERT_TRUE(wait_connected(rt, a, 10s)) << a->last_error();
    ASSERT_TRUE(wait_connected(rt, b, 10s)) << b->last_error();
    auto raw = std::make_unique<RawClient>(relay.port());
    ASSERT_EQ(frame_type(raw->authenticate(key_raw)), FrameType::Welcome);

    auto c = make_client(rt, relay.url(), key_c, inbox_c);
    EXPECT_TRUE(eventually([&] { return !c->last_error().empty(); }, 10s));
    EXPECT_NE(c->last_error().find("refused us: relay full: at most 3 connections"), std::string::npos)
        << c->last_error();
    EXPECT_FALSE(c->is_connected());
    EXPECT_TRUE(relay.process().wait_for_stderr("refused: relay full", 5s));
    // The counters still answer while the relay is full.
    EXPECT_GE(metric(relay.port(), "connections_refused_total"), 1);
    EXPECT_EQ(metric(relay.port(), "authenticated"), 3);

    // A place comes free and the refused client gets in on a later try.
    raw.reset();
    ASSERT_TRUE(wait_connected(rt, c, 15s)) << c->last_error();
    EXPECT_TRUE(deliver(*a, key_a.public_key, key_c.public_key, inbox_c, std::vector<std::uint8_t>(100, 1)));
    a->close();
    b->close();
    c->close();
}

// A relay that authenticates the client, then sends Pings as fast as it can and never reads a Pong,
// then one Recv datagram that marks the end of the flood.
class PingFloodRelay {
public:
    explicit PingFloodRelay(std::size_t pings) : acceptor_(io_) {
        acceptor_.open(tcp::v4());
        // A small window, so the client's Pongs back up at once.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(4'096));
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        thread_ = std::thread([this, pings] {
            try {
                serve(pings);
            } catch (const std::exception& e) {
                if (!flooded_) problem_.set_value(e.what());
            }
        });
    }
    ~PingFloodRelay() {
        release_.set_value();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept that never got a client
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    std::future<std::string> outcome() { return problem_.get_future(); }

    NodeId id{};  // the Recv's source

private:
    void serve(std::size_t pings) {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        beast::websocket::stream<tcp::socket&> ws(socket);
        ws.binary(true);
        ws.accept();
        Challenge challenge{};
        ws.write(asio::buffer(encode_challenge(challenge)));
        beast::flat_buffer auth;
        ws.read(auth);
        ws.write(asio::buffer(encode_welcome(Welcome{asio::ip::make_address("127.0.0.1"), 1})));
        // Unmasked server frames straight onto the socket, a megabyte at a time.
        constexpr std::uint8_t kPingFrame[] = {
            0x82, 9, static_cast<std::uint8_t>(FrameType::Ping), 1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<std::uint8_t> chunk;
        for (std::size_t sent = 0; sent < pings;) {
            chunk.clear();
            for (; sent < pings && chunk.size() + sizeof kPingFrame <= (1 << 20); ++sent)
                chunk.insert(chunk.end(), std::begin(kPingFrame), std::end(kPingFrame));
            asio::write(socket, asio::buffer(chunk));
        }
        std::vector<std::uint8_t> recv;
        encode_addressed(FrameType::Recv, id, std::vector<std::uint8_t>{42}, recv);
        ws.write(asio::buffer(recv));
        flooded_ = true;
        problem_.set_value("");
        release_.get_future().wait();  // hold the connection open, unread, until the test is done
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::promise<std::string> problem_;
    std::promise<void> release_;
    std::atomic<bool> flooded_{false};
    std::thread thread_;
};

TEST(RelayLimits, ClientQueueStaysBoundedWhenTheRelayFloodsPings) {
    // 750 KB of Pongs against a peer window of a few KiB: far more than the socket buffers hold, and
    // about 10 s under the sanitizers, where a million Pings outlasted the test's minute.
    PingFloodRelay fake(50'000);
    auto outcome = fake.outcome();
    Keypair key;
    Inbox inbox;
    Runtime rt{2};
    auto client = make_client(rt, fake.url(), key, inbox);
    ASSERT_TRUE(inbox.wait_for(1, 60s)) << client->last_error();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "");
    // Every Ping came before the datagram, so all of them have been handled by now.
    const auto stats = client->stats();
    EXPECT_LE(stats.control_queued, kControlQueueFrames);
    EXPECT_GT(stats.control_dropped, 0u) << "the flood should have outrun the Pongs";
    EXPECT_TRUE(client->is_connected());
    client->close();
}

}  // namespace
}  // namespace orvik::test
