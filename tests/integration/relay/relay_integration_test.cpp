// orvik-relay and RelayClient against each other, as real processes on loopback.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_harness.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {
namespace {

using namespace transport::relay;

// Bytes step by 31 modulo 256, so size 3 with seed 1 gives 1, 32, 63. As 31 is odd, all 256 values
// occur before the sequence repeats, and a shifted or shortened payload shows up in a comparison.
// Size 0 gives an empty payload.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

// What wait_connected() ends with, as text.
std::future<std::string> wait_outcome(Runtime& rt, std::shared_ptr<RelayClient> client) {
    // Has no timeout: the future becomes ready only once wait_connected() ends. The lambda holds
    // the shared pointer, which keeps the client alive until then.
    return boost::asio::co_spawn(
        rt.executor(),
        [client]() -> boost::asio::awaitable<std::string> {
            auto st = co_await client->wait_connected();
            co_return st ? std::string("connected") : st.error().text();
        },
        boost::asio::use_future);
}

// Two connected clients on one relay; most cases start from here.
class RelayPair : public ::testing::Test {
protected:
    // Starts both clients before waiting for either, so they connect in parallel. A failed ASSERT
    // leaves only this helper, although gtest still marks the test as failed.
    void connect_pair(const std::string& url, ClientOptions options = {}) {
        a = make_client(rt, url, key_a, inbox_a, options);
        b = make_client(rt, url, key_b, inbox_b, options);
        ASSERT_TRUE(wait_connected(rt, a, 10s)) << a->last_error();
        ASSERT_TRUE(wait_connected(rt, b, 10s)) << b->last_error();
    }
    // Adds at least one datagram to each inbox, so checks on exact inbox contents belong before
    // this call.
    void expect_pair_works() {
        EXPECT_TRUE(deliver(*a, key_a.public_key, key_b.public_key, inbox_b, pattern(100, 1)));
        EXPECT_TRUE(deliver(*b, key_b.public_key, key_a.public_key, inbox_a, pattern(100, 2)));
    }
    // Runs after the test body's locals, the relay among them, are destroyed. Either client may
    // still be null if the test ended early, and one may have been closed by the test already.
    void TearDown() override {
        if (a) a->close();
        if (b) b->close();
    }

    // Members are destroyed from the last to the first: clients, then the runtime, then the
    // inboxes and keys.
    Keypair key_a, key_b;
    Inbox inbox_a, inbox_b;  // outlive the runtime, which runs the handlers
    Runtime rt{2};
    std::shared_ptr<RelayClient> a, b;
};

TEST_F(RelayPair, ClientsExchangeDatagramsBothWaysByteExact) {
    RelayProcess relay;
    connect_pair(relay.url());
    // Covers the empty payload, a single byte, a middling size and the largest one allowed.
    const std::size_t sizes[] = {0, 1, 1'200, kMaxPayload};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // The two directions use different seeds, so a non-empty datagram handed back to its own
        // sender would not compare equal.
        const auto ab = pattern(sizes[i], static_cast<std::uint8_t>(i));
        const auto ba = pattern(sizes[i], static_cast<std::uint8_t>(i + 100));
        ASSERT_TRUE(a->send(key_b.public_key, ab));
        ASSERT_TRUE(b->send(key_a.public_key, ba));
    }
    ASSERT_TRUE(inbox_b.wait_for(std::size(sizes), 10s));
    ASSERT_TRUE(inbox_a.wait_for(std::size(sizes), 10s));
    // One connection each way keeps the order.
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(inbox_b.items()[i].from, key_a.public_key);
        EXPECT_EQ(inbox_b.items()[i].bytes, pattern(sizes[i], static_cast<std::uint8_t>(i)));
        EXPECT_EQ(inbox_a.items()[i].from, key_b.public_key);
        EXPECT_EQ(inbox_a.items()[i].bytes, pattern(sizes[i], static_cast<std::uint8_t>(i + 100)));
    }
    // One byte over the limit is refused by the client itself, so it never reaches the relay's
    // count below.
    EXPECT_FALSE(a->send(key_b.public_key, pattern(kMaxPayload + 1, 0)));
    EXPECT_EQ(metric(relay.port(), "authenticated"), 2);
    // Four sizes in two directions make 8 frames. An exact count works because this test calls
    // send() directly; deliver() may send the same datagram more than once.
    EXPECT_EQ(metric(relay.port(), "frames_forwarded_total"), 2 * static_cast<long long>(std::size(sizes)));
}

TEST_F(RelayPair, ObservedAddressIsTheTcpSourceAddress) {
    RelayProcess relay;
    connect_pair(relay.url());
    for (const auto& client : {a, b}) {
        // The observed address is what the relay saw, the local endpoint what the client's own
        // socket says. Nothing translates addresses on loopback, so they must agree.
        const auto observed = client->observed_address();
        const auto local = client->local_endpoint();
        ASSERT_TRUE(observed && local);
        EXPECT_EQ(observed->address(), local->address());
        EXPECT_EQ(observed->port(), local->port());
    }
    EXPECT_NE(a->observed_address()->port(), b->observed_address()->port());
}

TEST_F(RelayPair, SendToAnAbsentNodeAnswersPeerGone) {
    RelayProcess relay;
    std::mutex m;
    std::vector<NodeId> gone;
    a = make_client(rt, relay.url(), key_a, inbox_a);
    ASSERT_TRUE(wait_connected(rt, a, 10s));
    // Handlers must be set before start(), so use a second client for this one.
    RelayClientConfig config;
    config.url = relay.url();
    config.node_id = key_b.public_key;
    config.sign = key_b.signer();
    config.carrier = transport::RelayCarrier::Tcp;
    auto client = RelayClient::create(rt.executor(), config);
    ASSERT_TRUE(client.ok());
    b = *client;
    // Called from a runtime thread while the test thread polls, so both sides take the mutex.
    b->on_peer_gone([&](const NodeId& id) {
        std::lock_guard lock(m);
        gone.push_back(id);
    });
    b->start();
    ASSERT_TRUE(wait_connected(rt, b, 10s));
    // A fresh key that never connects, so the relay has no client to forward to.
    const Keypair absent;
    ASSERT_TRUE(b->send(absent.public_key, pattern(10, 0)));
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(m);
            return !gone.empty();
        },
        5s));
    std::lock_guard lock(m);
    EXPECT_EQ(gone.front(), absent.public_key);
}

// Each case answers a real challenge wrongly on a connection of its own, since a refusal ends the
// connection. The two good clients stay connected throughout and are checked at the end.
TEST_F(RelayPair, BadAuthIsRefusedAndOthersCarryOn) {
    RelayProcess relay;
    connect_pair(relay.url());
    const Keypair mallory;
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>(const Challenge&, const std::string& host)> auth;
        const char* reason;
    };
    // The first four frames are well formed but fail signature verification; the last two cannot
    // be read as an Auth at all.
    const Case cases[] = {
        {"signature by another key",
         [&](const Challenge& c, const std::string& host) {
             const Keypair other;
             return encode_auth(Auth{mallory.public_key, other.sign(auth_message(c, {}, host))});
         },
         "bad signature"},
        {"signed for another relay host",
         [&](const Challenge& c, const std::string&) {
             return encode_auth(
                 Auth{mallory.public_key, mallory.sign(auth_message(c, {}, "other.example:443"))});
         },
         "bad signature"},
        {"signed an old challenge",
         [&](const Challenge& c, const std::string& host) {
             Challenge old = c;
             // Flipping every bit of the first byte guarantees a different challenge, whatever the
             // relay sent: 0x12 becomes 0xed.
             old[0] ^= 0xff;
             return encode_auth(Auth{mallory.public_key, mallory.sign(auth_message(old, {}, host))});
         },
         "bad signature"},
        {"key of small order",
         [&](const Challenge& c, const std::string& host) {
             // A 1 followed by zeros encodes the neutral element of the Ed25519 curve, a valid
             // encoding that no honest key generation yields.
             return encode_auth(Auth{NodeId{1}, mallory.sign(auth_message(c, {}, host))});
         },
         "bad signature"},
        {"truncated auth",
         [&](const Challenge&, const std::string&) {
             // Four bytes cannot hold a 32-byte key and a 64-byte signature.
             return std::vector<std::uint8_t>{2, 1, 2, 3};
         },
         "malformed auth frame"},
        {"datagram before auth",
         [&](const Challenge&, const std::string&) {
             std::vector<std::uint8_t> frame;
             // A correct Send frame, but the relay expects an Auth first and so reports it as a
             // malformed one instead of forwarding it.
             encode_addressed(FrameType::Send, key_b.public_key, pattern(10, 0), frame);
             return frame;
         },
         "malformed auth frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(relay.port());
        raw.upgrade();
        auto challenge = decode_challenge(raw.read());
        ASSERT_TRUE(challenge.ok());
        raw.write(c.auth(*challenge, raw.host_header()));
        const auto reply = raw.read();
        ASSERT_EQ(frame_type(reply), FrameType::Refused);
        // Compares only the start of the text, so the relay may add detail after the reason.
        EXPECT_EQ(decode_refused(reply)->rfind(c.reason, 0), 0u) << *decode_refused(reply);
        EXPECT_TRUE(raw.wait_closed(5s));
        EXPECT_TRUE(relay.process().wait_for_stderr(std::string("refused: ") + c.reason, 5s));
    }
    // Six cases give six failures. Read this before the client below starts, because its refused
    // attempts would count as well.
    EXPECT_EQ(metric(relay.port(), "auth_failures_total"), static_cast<long long>(std::size(cases)));
    EXPECT_EQ(metric(relay.port(), "authenticated"), 2);
    expect_pair_works();

    // The library reports the refusal and keeps its backoff going instead of claiming a connection.
    Inbox inbox;
    // Built by hand because make_client() takes the node id and the signer from the same key, and
    // here they must differ.
    RelayClientConfig config;
    config.url = relay.url();
    config.node_id = mallory.public_key;
    config.sign = Keypair().signer();
    config.carrier = transport::RelayCarrier::Tcp;
    auto liar = RelayClient::create(rt.executor(), config);
    ASSERT_TRUE(liar.ok());
    (*liar)->start();
    EXPECT_TRUE(eventually([&] { return !(*liar)->last_error().empty(); }, 5s));
    EXPECT_NE((*liar)->last_error().find("bad signature"), std::string::npos) << (*liar)->last_error();
    EXPECT_FALSE((*liar)->is_connected());
    EXPECT_FALSE((*liar)->send(key_a.public_key, pattern(5, 0)));
    (*liar)->close();
}

TEST_F(RelayPair, ConnectionsWithoutAuthEndAtTheDeadline) {
    RelayProcess relay({"--auth-timeout-ms", "500"});
    connect_pair(relay.url());
    RawClient upgraded(relay.port());
    upgraded.upgrade();
    // Receiving the challenge shows that the upgrade is complete, so only the missing Auth can end
    // this connection.
    ASSERT_EQ(frame_type(upgraded.read()), FrameType::Challenge);
    RawClient silent(relay.port());  // not even an HTTP request
    EXPECT_TRUE(upgraded.wait_closed(5s));
    EXPECT_TRUE(silent.wait_closed(5s));  // the deadline holds before the upgrade too
    EXPECT_TRUE(relay.process().wait_for_stderr("no auth within 500 ms", 5s));
    // The authenticated clients are past their deadline and stay: theirs fell before those of the
    // two connections made after them, which have just been dropped for it.
    EXPECT_EQ(metric(relay.port(), "authenticated"), 2);
    // The gauge alone would also read 2 after a quick reconnect; a connect count of 1 shows the
    // first connection survived.
    EXPECT_EQ(a->stats().connects, 1u);
    EXPECT_EQ(b->stats().connects, 1u);
    expect_pair_works();
}

TEST_F(RelayPair, OversizedFrameDropsOnlyThatClient) {
    RelayProcess relay;
    connect_pair(relay.url());
    const Keypair big;
    // RelayClient refuses such a payload before sending, so the oversized frame has to come from a
    // raw client.
    RawClient raw(relay.port());
    ASSERT_EQ(frame_type(raw.authenticate(big)), FrameType::Welcome);
    std::vector<std::uint8_t> frame;
    encode_addressed(FrameType::Send, key_a.public_key, pattern(kMaxPayload + 1, 0), frame);
    raw.write(frame);
    EXPECT_TRUE(raw.wait_closed(5s));
    EXPECT_TRUE(relay.process().wait_for_stderr("frame larger than", 5s));
    // Checked before expect_pair_works(), which puts datagrams of its own into this inbox.
    EXPECT_EQ(inbox_a.size(), 0u);
    EXPECT_EQ(metric(relay.port(), "clients_dropped_total"), 1);
    expect_pair_works();
}

TEST_F(RelayPair, UnknownFrameTypeIsSkippedButAClientOnlyFrameDropsTheSender) {
    RelayProcess relay;
    connect_pair(relay.url());
    RawClient raw(relay.port());
    const Keypair key;
    ASSERT_EQ(frame_type(raw.authenticate(key)), FrameType::Welcome);
    raw.write({200, 1, 2, 3});  // from a newer client: ignored
    std::vector<std::uint8_t> frame;
    encode_addressed(FrameType::Send, key_a.public_key, pattern(3, 0), frame);
    raw.write(frame);
    // The arrival of this datagram, sent after the unknown frame on the same connection, shows
    // that the unknown frame did not end it.
    ASSERT_TRUE(inbox_a.wait_for(1, 5s));
    encode_addressed(FrameType::Recv, key_a.public_key, pattern(3, 0), frame);  // only the server sends Recv
    raw.write(frame);
    EXPECT_TRUE(raw.wait_closed(5s));
    // 6 is the type number of Recv, the frame just sent.
    EXPECT_TRUE(relay.process().wait_for_stderr("unexpected frame type 6", 5s));
    expect_pair_works();
}

TEST_F(RelayPair, FullQueueDropsWithoutBlockingOthers) {
    RelayProcess relay;
    connect_pair(relay.url());
    // A node that authenticates and then never reads: its TCP window closes and the relay's queue for it
    // fills up.
    const Keypair stuck;
    // A receive buffer of 4,096 bytes fills quickly, so the relay's data soon has nowhere to go
    // but its queue.
    RawClient raw(relay.port(), 4'096);
    ASSERT_EQ(frame_type(raw.authenticate(stuck)), FrameType::Welcome);

    const auto chunk = pattern(1'200, 9);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::uint64_t refused_locally = 0;
    // metric() gives -1 until the relay prints this labelled counter, so both -1 and 0 mean
    // nothing has been dropped yet.
    while (metric(relay.port(), "frames_dropped_total{reason=\"queue_full\"}") <= 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "relay never dropped";
        // Each round offers 2,000 datagrams of 1,200 bytes, 2.4 MB of payload. Some may be refused
        // by the sender's own queue, and the pause below gives that queue time to drain.
        for (int i = 0; i < 2'000; ++i) {
            if (!a->send(stuck.public_key, chunk)) ++refused_locally;  // our own queue is bounded too
        }
        std::this_thread::sleep_for(10ms);
    }
    // Traffic between the others still flows, both ways, while the stuck queue stays full.
    expect_pair_works();
    // Sending to a full queue costs the datagram, not the sender's connection.
    EXPECT_TRUE(a->is_connected());
    EXPECT_TRUE(b->is_connected());
    (void)refused_locally;
}

TEST_F(RelayPair, NewerConnectionReplacesTheOlder) {
    RelayProcess relay;
    connect_pair(relay.url());
    // One identity for two connections, so that the second competes with the first for the same
    // node id.
    const Keypair twin;
    RawClient older(relay.port());
    ASSERT_EQ(frame_type(older.authenticate(twin)), FrameType::Welcome);
    Inbox inbox;
    auto newer = make_client(rt, relay.url(), twin, inbox);
    ASSERT_TRUE(wait_connected(rt, newer, 10s));
    // Waits for the old connection to end before sending, so the datagram below can only be
    // delivered to the newer one.
    EXPECT_TRUE(older.wait_closed(5s));
    EXPECT_TRUE(relay.process().wait_for_stderr("replaced by a newer connection", 5s));
    EXPECT_TRUE(deliver(*a, key_a.public_key, twin.public_key, inbox, pattern(50, 3)));
    // The pair and the newer twin; the replaced connection is no longer counted.
    EXPECT_EQ(metric(relay.port(), "authenticated"), 3);
    // TearDown() closes only the pair. This client delivers into an inbox local to the test, so it
    // is closed before that inbox goes away.
    newer->close();
}

TEST_F(RelayPair, SilentClientIsDroppedWhileAnsweringClientsStay) {
    RelayProcess relay({"--idle-timeout-ms", "1000"});
    connect_pair(relay.url());
    const Keypair quiet;
    RawClient raw(relay.port());
    ASSERT_EQ(frame_type(raw.authenticate(quiet)), FrameType::Welcome);
    // Reads the relay's Pings without answering them.
    EXPECT_TRUE(raw.wait_closed(10s));
    EXPECT_TRUE(relay.process().wait_for_stderr("idle for 1000 ms", 5s));
    // RelayClient answers Pings, so two idle periods later it is still on its first connection.
    // The second period is measured by another silent client, authenticated after the first left.
    const Keypair quieter;
    // Connects only after the first silent client was dropped, so the two timeouts follow each
    // other and the pair has been up for at least both.
    RawClient second(relay.port());
    ASSERT_EQ(frame_type(second.authenticate(quieter)), FrameType::Welcome);
    EXPECT_TRUE(second.wait_closed(10s));
    EXPECT_TRUE(a->is_connected());
    EXPECT_EQ(a->stats().connects, 1u);
    EXPECT_EQ(b->stats().connects, 1u);
    expect_pair_works();
}

TEST_F(RelayPair, ClientsReconnectAfterARelayRestart) {
    auto relay = std::make_unique<RelayProcess>();
    // Kept because the clients go on retrying the same URL, so the new relay must listen on the
    // old port.
    const auto port = relay->port();
    connect_pair(relay->url());
    expect_pair_works();

    const auto status = relay->stop();
    ASSERT_TRUE(status && status->exited);
    EXPECT_EQ(status->code, 0);
    // Both clients must have noticed the loss first; otherwise the send below might still be
    // accepted.
    ASSERT_TRUE(eventually([&] { return !a->is_connected() && !b->is_connected(); }, 10s));
    EXPECT_FALSE(a->send(key_b.public_key, pattern(10, 0)));  // dropped while disconnected
    // Let the backoff grow: each has tried again and found nobody.
    const auto failed_again = [](const std::shared_ptr<RelayClient>& c) {
        // This text comes from a failed new attempt, which sets it apart from the error of the
        // connection that was lost.
        return c->last_error().find("cannot connect") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return failed_again(a) && failed_again(b); }, 10s))
        << a->last_error() << " / " << b->last_error();

    // The new process starts before the assignment destroys the old RelayProcess. That works
    // because stop() has already ended the old relay and freed its port.
    relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, port);
    ASSERT_TRUE(wait_connected(rt, a, 15s)) << a->last_error();
    ASSERT_TRUE(wait_connected(rt, b, 15s)) << b->last_error();
    expect_pair_works();
    // At least 2 rather than exactly 2, since a client may need more than one reconnect to settle.
    EXPECT_GE(a->stats().connects, 2u);
}

TEST_F(RelayPair, HealthAndMetricsAnswerOverHttp) {
    RelayProcess relay;
    const auto health = http_get(relay.port(), "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(http_get(relay.port(), "/nothing").status, 404);
    EXPECT_EQ(metric(relay.port(), "authenticated"), 0);
    connect_pair(relay.url());
    EXPECT_EQ(metric(relay.port(), "authenticated"), 2);
    // A lower bound, because every metric() call opens a connection of its own and earlier ones
    // may not be gone yet.
    EXPECT_GE(metric(relay.port(), "connections"), 3);  // two clients and this request
    a->close();
    // The relay learns of the close a little later, so the gauge is polled until only b is left.
    EXPECT_TRUE(eventually([&] { return metric(relay.port(), "authenticated") == 1; }, 5s));
}

TEST_F(RelayPair, TlsRelayWorksWithTheExtraCaFile) {
    TempDir dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    {
        ChildProcess openssl(
            {ORVIK_OPENSSL_BIN, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key.string(), "-out", cert.string()},
            ChildOptions{{}, "openssl", false});
        const auto status = openssl.wait(30s);
        // Without a certificate the relay could not start with TLS, so stop here and show what
        // openssl printed.
        ASSERT_TRUE(status && status->exited && status->code == 0) << openssl.stderr_text();
    }
    RelayProcess relay({"--tls-cert", cert.string(), "--tls-key", key.string()});
    ClientOptions options;
    options.extra_ca_file = cert;
    connect_pair(relay.url("wss"), options);
    expect_pair_works();
    EXPECT_TRUE(a->observed_address().has_value());

    // Without the CA the certificate is not trusted.
    Inbox inbox;
    // Its client is made without extra_ca_file, so a self-signed certificate has nothing to be
    // verified against.
    const Keypair k;
    auto untrusting = make_client(rt, relay.url("https"), k, inbox);
    EXPECT_TRUE(eventually([&] { return !untrusting->last_error().empty(); }, 10s));
    // Looks for the verification error itself, so that a relay which is merely unreachable does
    // not pass the check.
    EXPECT_NE(untrusting->last_error().find("certificate verify failed"), std::string::npos)
        << untrusting->last_error();
    EXPECT_FALSE(untrusting->is_connected());
    // Closed before the next client takes over the same key and inbox; otherwise the two would
    // share one identity.
    untrusting->close();

    // A TLS relay never answers plain WebSocket.
    auto plain = make_client(rt, relay.url("ws"), k, inbox);
    EXPECT_TRUE(eventually([&] { return !plain->last_error().empty(); }, 10s));
    EXPECT_FALSE(plain->is_connected());
    plain->close();
}

TEST(RelayClientLocal, SendFailsWhileDisconnectedAndWaitEndsOnClose) {
    Inbox inbox;
    Runtime rt{1};
    const Keypair key;
    // Nothing listens on this port.
    auto client = make_client(rt, "http://127.0.0.1:" + std::to_string(free_tcp_port()), key, inbox);
    // The destination does not matter here, because the client has no connection to send on.
    EXPECT_FALSE(client->send(key.public_key, pattern(10, 0)));
    EXPECT_FALSE(wait_connected(rt, client, 300ms));  // the timer wins and cancels the wait
    EXPECT_TRUE(eventually([&] { return !client->last_error().empty(); }, 5s));
    EXPECT_NE(client->last_error().find("cannot connect"), std::string::npos) << client->last_error();

    // Nothing listens on the port, so this wait cannot end in a connection; close() is what
    // completes the future.
    auto waiter = wait_outcome(rt, client);
    client->close();
    EXPECT_EQ(waiter.get(), "relay client closed");
    // The send refused at the start is counted as dropped.
    EXPECT_GE(client->stats().dropped, 1u);
}

// No relay runs here: each configuration must be turned down by create() itself. Everything else
// in the configuration stays valid, so each check fails for one reason only.
TEST(RelayClientLocal, CreateRejectsBadConfiguration) {
    Runtime rt{1};
    const Keypair key;
    RelayClientConfig config;
    config.node_id = key.public_key;
    config.sign = key.signer();
    config.url = "ftp://127.0.0.1:1";
    EXPECT_FALSE(RelayClient::create(rt.executor(), config).ok());
    // A supported scheme again, which leaves the unreadable CA file as the only problem.
    config.url = "wss://127.0.0.1:1";
    config.extra_ca_file = "/nonexistent/ca.pem";
    auto bad_ca = RelayClient::create(rt.executor(), config);
    ASSERT_FALSE(bad_ca.ok());
    // The error has to name the path, so that a user can tell which file could not be loaded.
    EXPECT_NE(bad_ca.error().text().find("/nonexistent/ca.pem"), std::string::npos);
    // Clears the CA file so that the null signer alone causes the last refusal.
    config.extra_ca_file.reset();
    config.sign = nullptr;
    EXPECT_FALSE(RelayClient::create(rt.executor(), config).ok());
}

}  // namespace
}  // namespace orvik::test
