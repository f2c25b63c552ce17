// orvik-host as a real process in front of nginx, reached through the transport from this process.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/base64url.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "host/args.hpp"
#include "host_harness.hpp"
#include "support/eventually.hpp"
#include "support/file_hash.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {
namespace {

// The whole replies to an authentication attempt, two bytes long: the first is the same in the
// three, the second tells the result. Tests compare complete replies, so extra bytes would fail
// them.
const std::vector<std::uint8_t> kGranted = {0x81, 0x00};
const std::vector<std::uint8_t> kRefused = {0x81, 0x01};
const std::vector<std::uint8_t> kMalformed = {0x81, 0x02};

// Different on each run, so a test has to keep the string to compare with. The fixture's SetUp has
// to initialise sodium first.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string hex(const unsigned char* data, std::size_t size) {
    std::string out(size * 2, '\0');
    // Two digits per byte plus a terminating zero, which lands on the string's own terminator;
    // that is why the size passed is one more than out.size().
    sodium_bin2hex(out.data(), out.size() + 1, data, size);
    return out;
}

// Deterministic pseudo-random content, produced and hashed in pieces so 100 MB never sit in memory.
class ContentStream {
public:
    // The seed byte tells streams apart: the big transfer test uses 1 for the download and 2 for
    // the upload, so that one cannot pass for the other.
    explicit ContentStream(std::uint8_t seed_byte) {
        seed_.fill(seed_byte);
        crypto_hash_sha256_init(&hash_);
    }
    // The bytes depend on the seed byte, the number of calls so far and the sizes asked for, so
    // the same content comes back just for the same sequence of sizes.
    std::string next(std::size_t n) {
        std::string chunk(n, '\0');
        // A fresh nonce per chunk from the running counter.
        std::array<unsigned char, randombytes_SEEDBYTES> seed = seed_;
        // The counter replaces the first 8 bytes of the copied seed and the rest keep the seed
        // byte. Without it the chunks would all be alike, and a swapped or repeated chunk would go
        // unnoticed.
        std::memcpy(seed.data(), &counter_, sizeof counter_);
        ++counter_;
        randombytes_buf_deterministic(chunk.data(), chunk.size(), seed.data());
        crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
        return chunk;
    }
    // Finishing uses up the hash state, so call this once, after the last next().
    std::string digest() {
        unsigned char out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&hash_, out);
        return hex(out, sizeof out);
    }

private:
    std::array<unsigned char, randombytes_SEEDBYTES> seed_{};
    std::uint64_t counter_ = 0;
    crypto_hash_sha256_state hash_{};
};

// Gives a test its own nginx and an empty state folder, and the steps most tests share: start a
// host, try a credential, fetch a path. Hosts from start_host within one test use the same state
// folder, which is how a restart finds its identity and credentials again.
class HostAgentTest : public ::testing::Test {
protected:
    // sodium_init returns 1 when it was initialised before, which is the normal case from the
    // second test in a process on; a negative value alone is a failure.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    std::unique_ptr<HostProcess> start_host(std::vector<std::string> extra = {}) {
        return std::make_unique<HostProcess>(nginx_.address(), state_.path() / "state", std::move(extra));
    }

    // A new connection whose first stream presented `credential`; returns the reply bytes.
    std::vector<std::uint8_t> try_credential(Viewer& viewer, const HostProcess& host,
                                             const std::string& credential,
                                             std::optional<transport::CloseInfo>* closed = nullptr) {
        auto connection = viewer.connect(host);
        auto stream = viewer.open(connection);
        auto reply = viewer.authenticate(stream, credential);
        // Waited for on request, because it is refused connections that the host is expected to
        // close; a granted one would just use up the wait.
        if (closed) *closed = viewer.wait_closed(connection, 10s);
        return reply;
    }

    // A fresh connection, authenticated, fetching `path` on the authenticating stream.
    std::optional<Response> fetch(Viewer& viewer, const HostProcess& host, const std::string& credential,
                                  std::string_view path) {
        auto connection = viewer.connect(host);
        auto stream = viewer.open(connection);
        // EXPECT, since this function returns a value: a refusal is recorded as a failure and the
        // request is still tried.
        EXPECT_EQ(viewer.authenticate(stream, credential), kGranted);
        return viewer.request(stream, get_request(path));
    }

    // Members of the fixture outlive the local variables of a test, so a host held by a test is
    // gone before the nginx and the state folder it uses.
    NginxServer nginx_;
    TempDir state_;
};

TEST_F(HostAgentTest, PrintsIdentityAndAPairingCodeThatDescribesIt) {
    auto host = start_host(
        {"--relay", "http://127.0.0.1:3340", "--relay", "https://127.0.0.1:1/r", "--name", "Scope 3"});
    // Checked together first because the lines below dereference them; the restart at the end
    // shows that a host may print no pairing code.
    ASSERT_TRUE(host->pairing_code() && host->invite() && host->credential_id());
    const std::string& code = *host->pairing_code();
    ASSERT_EQ(code.rfind("OV1.", 0), 0u);
    // Behind the four characters "OV1." the code is base64url text of a JSON object.
    auto bytes = base64url_decode(std::string_view(code).substr(4));
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    auto json = read_json(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(json.ok()) << json.error().text();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json->items()) keys.push_back(key);
    // The complete list of keys is compared, so a field added to the pairing code fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"n", "r", "t"}));
    EXPECT_EQ((*json)["n"], host->node_id_text());
    EXPECT_EQ((*json)["r"], Json::array({"http://127.0.0.1:3340", "https://127.0.0.1:1/r"}));
    const std::string credential = (*json)["t"].get<std::string>();
    // A credential is its id, a dot and the secret; the id alone may be shown.
    EXPECT_EQ(credential.rfind(*host->credential_id() + ".", 0), 0u);
    // The space in the name "Scope 3" has to arrive as %20 in the link.
    EXPECT_EQ(*host->invite(), "orvik-viewer://connect?c=" + code + "&n=Scope%203");
    EXPECT_EQ(host->listen().address().to_string(), "127.0.0.1");
    // The address printed has to be the one really bound, so the port cannot be 0.
    EXPECT_NE(host->listen().port(), 0);

    // The secret stays out of the state folder, whose files only the owner can read.
    const auto dir = state_.path() / "state";
    for (const char* name : {"identity", "credentials.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        // The mask drops the file type and keeps the permission bits: 0600 is read and write for
        // the owner and nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The id has 16 characters and the dot is one more, so substr(17) is the secret alone. The id
    // may well be in the file, so searching for the whole credential would prove less.
    EXPECT_EQ(read_file(dir / "credentials.json").find(credential.substr(17)), std::string::npos);
    EXPECT_EQ(host->process().stderr_text().find(credential.substr(17)), std::string::npos);

    // A restart keeps the identity; with a valid credential on file it issues no new one.
    host->process().terminate();
    // The first host must have ended before the second one opens the same state folder.
    ASSERT_TRUE(host->process().wait(10s));
    auto again = start_host();
    EXPECT_EQ(again->node_id_text(), host->node_id_text());
    EXPECT_FALSE(again->pairing_code());
}

// Follows one connection through its life: authentication and a request on the first stream, six
// downloads at once, a half-closed stream, and the close with its log line.
TEST_F(HostAgentTest, GrantedStreamsReachTheGatewayByteExact) {
    // Random bytes, zeros and line ends included, so that lost, repeated or altered pieces show in
    // the comparison.
    const std::string content = random_bytes(300'000);
    write_file(nginx_.docroot() / "image.bin", content);
    auto host = start_host();
    const std::string credential = credential_of(*host->pairing_code());
    Viewer viewer;
    auto connection = viewer.connect(*host);

    // The viewer's own health check: authentication, then the request on the same stream, no FIN.
    auto first = viewer.open(connection);
    ASSERT_EQ(viewer.authenticate(first, credential), kGranted);
    viewer.write(first, "GET /host/health HTTP/1.1\r\nHost: viewer-health\r\nConnection: close\r\n\r\n");
    // Reading to the end works without a FIN from this side because the request asked for
    // Connection: close, so the gateway ends its half.
    auto health = viewer.read_to_end(first);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *health;
    EXPECT_EQ(split_response(*health).body, "ok");
    viewer.finish(first);

    // Later streams of the connection carry no authentication; several at once.
    std::vector<transport::BiStream> streams;
    // The six requests are written before the first answer is read, so the streams are open side
    // by side and a mix-up between them would damage a body.
    for (int i = 0; i < 6; ++i) {
        streams.push_back(viewer.open(connection));
        viewer.write(streams.back(), get_request("/image.bin"));
    }
    for (auto& stream : streams) {
        auto raw = viewer.read_to_end(stream);
        ASSERT_TRUE(raw);
        auto response = split_response(*raw);
        EXPECT_EQ(response.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.head;
        // EXPECT_TRUE keeps 300,000 binary bytes out of the failure message, which EXPECT_EQ would
        // print.
        EXPECT_TRUE(response.body == content) << "body of " << response.body.size() << " bytes differs";
        viewer.finish(stream);
    }

    // A keep-alive request followed by FIN: the gateway ends the connection only because the FIN
    // reached it as a half-close, and its close comes back as the end of the stream.
    auto half_closed = viewer.open(connection);
    viewer.write(half_closed, "GET /host/health HTTP/1.1\r\nHost: gateway\r\n\r\n");
    viewer.finish(half_closed);
    auto kept_alive = viewer.read_to_end(half_closed);
    ASSERT_TRUE(kept_alive);
    EXPECT_EQ(split_response(*kept_alive).body, "ok");
    // The end of a stream, however it came about, must leave the connection open.
    EXPECT_FALSE(connection.is_closed());
    EXPECT_TRUE(
        host->process().wait_for_stderr("auth_granted conn=1 credential=" + *host->credential_id(), 5s));

    // The viewer's close reason reaches the log as one line, quoted safely.
    connection.close(5, "bye\n[orvik-host] \"forged\"");
    // The newline has to appear as \x0a and the quotes as \x22. Written raw, the newline would let
    // the viewer start a log line of its own that looks like one from the host.
    EXPECT_TRUE(host->process().wait_for_stderr(
        "connection_closed conn=1 by=viewer code=5 reason=\"bye\\x0a[orvik-host] \\x22forged\\x22\"\n", 10s))
        << host->process().stderr_text();
}

TEST_F(HostAgentTest, RefusesUnknownWrongRevokedAndExpiredCredentials) {
    auto host = start_host();
    const std::string good = credential_of(*host->pairing_code());
    const std::string state_dir = (state_.path() / "state").string();
    Viewer viewer;

    std::string wrong_secret = good;
    // Changes the last character whatever it was: 'A' becomes 'B', anything else becomes 'A'. The
    // id in front stays valid, so it is the secret that fails.
    wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';
    // An unknown id, a known id with a wrong secret, and text without the form of a credential.
    // The three must get the same reply, code and reason, so that a viewer cannot learn which ids
    // exist.
    const std::string cases[] = {"0123456789abcdef.bm90LWEtcmVhbC1zZWNyZXQ", wrong_secret,
                                 "not a credential"};
    for (const auto& credential : cases) {
        std::optional<transport::CloseInfo> closed;
        EXPECT_EQ(try_credential(viewer, *host, credential, &closed), kRefused) << credential;
        ASSERT_TRUE(closed) << "host kept a refused connection open";
        EXPECT_EQ(closed->by, transport::CloseInfo::By::Peer);
        EXPECT_EQ(closed->code, 1u);
        EXPECT_EQ(closed->reason, "access refused");
    }

    // Revoked while the host runs: the next connection is refused.
    auto issued = run_host_cli({"credential", "issue", "--state-dir", state_dir});
    // Asserted before the lines are indexed. The first holds the id behind a 14-character prefix,
    // the second the expiry, the third the pairing code behind 13 characters.
    ASSERT_EQ(issued.size(), 4u);
    const std::string second_id = issued[0].substr(14);
    const std::string second = credential_of(issued[2].substr(13));
    EXPECT_EQ(try_credential(viewer, *host, second), kGranted);
    // The command runs beside the host and changes the shared state folder; the running host has
    // to notice that without a restart.
    EXPECT_EQ(run_host_cli({"credential", "revoke", second_id, "--state-dir", state_dir}),
              std::vector<std::string>{"revoked " + second_id});
    EXPECT_EQ(try_credential(viewer, *host, second), kRefused);
    // The reason is in the host's own log; the viewer got the same bytes as for the other
    // refusals.
    EXPECT_TRUE(host->process().wait_for_stderr("credential=" + second_id + " reason=revoked", 5s));
    // Revoking one credential must leave the others valid.
    EXPECT_EQ(try_credential(viewer, *host, good), kGranted);

    // Expired: a one-second credential, tried once the clock the host shares with us has reached
    // its expiry second.
    auto short_lived = run_host_cli({"credential", "issue", "--ttl", "1", "--state-dir", state_dir});
    ASSERT_EQ(short_lived.size(), 4u);
    ASSERT_EQ(short_lived[1].rfind("expires ", 0), 0u) << short_lived[1];
    const std::uint64_t expires = std::stoull(short_lived[1].substr(8));
    // The expiry second itself already counts as expired: the attempt is made as soon as now
    // reaches expires, without waiting for the next second.
    ASSERT_TRUE(eventually([&] { return unix_seconds_now() >= expires; }, 5s));
    EXPECT_EQ(try_credential(viewer, *host, credential_of(short_lived[2].substr(13))), kRefused);
    EXPECT_TRUE(host->process().wait_for_stderr("reason=expired", 5s));

    // The list shows all three, none with its secret.
    auto listed = run_host_cli({"credential", "list", "--state-dir", state_dir});
    // In order of issue: the host's first credential, the revoked one, the expired one. Revoked
    // and expired credentials stay listed.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_NE(listed[1].find("status=revoked"), std::string::npos) << listed[1];
    EXPECT_NE(listed[2].find("status=expired"), std::string::npos) << listed[2];
    for (const auto& line : listed) EXPECT_EQ(line.find(good.substr(17)), std::string::npos);
}

TEST_F(HostAgentTest, StreamOpenedBeforeAuthenticationWaitsForIt) {
    write_file(nginx_.docroot() / "early.txt", "served after the grant\n");
    auto host = start_host();
    Viewer viewer;
    // auth_stream is opened before early and so remains the first stream of the connection, the
    // one that has to authenticate, although the bytes of early get to the host sooner.
    auto connection = viewer.connect(*host);
    auto auth_stream = viewer.open(connection);  // nothing sent yet
    auto early = viewer.open(connection);
    viewer.write(early, get_request("/early.txt"));
    // finish completes once the host acknowledged the request and its FIN: it arrived first.
    ASSERT_TRUE(viewer.finish(early));
    // Until this grant the host has to hold the early request back, neither serving nor dropping
    // it.
    ASSERT_EQ(viewer.authenticate(auth_stream, credential_of(*host->pairing_code())), kGranted);
    auto raw = viewer.read_to_end(early);
    ASSERT_TRUE(raw);
    EXPECT_EQ(split_response(*raw).body, "served after the grant\n");
}

// One host meets bad openings one after another, each on its own connection, and must still serve
// a good viewer at the end.
TEST_F(HostAgentTest, BadFirstStreamsAreRefusedAndTheHostServesOn) {
    write_file(nginx_.docroot() / "alive.txt", "still here\n");
    auto host = start_host();
    const std::string credential = credential_of(*host->pairing_code());
    Viewer viewer;

    // An empty reply means that the reply is not checked for that case, just the close code.
    struct Case {
        const char* name;
        std::string bytes;  // what the first stream carries before its FIN
        std::vector<std::uint8_t> reply;
        std::uint64_t close_code;
    };
    // A proper opening is the byte 0x01, two bytes of length and the credential. The strings
    // contain zero bytes, so their sizes are given: without its 2, "\x01\x00" would become a
    // single byte. The literal with 0xFF is split because the letters "abc" are hex digits and
    // would be taken into the escape. In the cut-short case the length promises far more than the
    // ten bytes that follow.
    const Case cases[] = {
        {"http instead of auth", get_request("/alive.txt"), kMalformed, 3},
        {"length beyond the limit",
         std::string("\x01\xFF\xFF"
                     "abc",
                     6),
         kMalformed, 3},
        {"empty credential", std::string("\x01\x00\x00", 3), kMalformed, 3},
        {"credential cut short",
         std::string("\x01\x00\x3C"
                     "0123456789",
                     13),
         kMalformed, 3},
        {"header cut short", std::string("\x01\x00", 2), {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = viewer.connect(*host);
        auto stream = viewer.open(connection);
        // These bytes end with a FIN, so the host knows that no more will come and can refuse at
        // once instead of waiting for its deadline.
        viewer.write(stream, c.bytes, true);
        viewer.finish(stream, true);  // the host may close before it acknowledges our FIN
        auto reply = viewer.read_to_end(stream);
        if (!c.reply.empty()) {
            ASSERT_TRUE(reply);
            EXPECT_EQ(std::vector<std::uint8_t>(reply->begin(), reply->end()), c.reply);
        }
        auto closed = viewer.wait_closed(connection, 10s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, c.close_code);
    }

    // Opened but silent: closed at the authentication deadline; a stream that raced in is dropped.
    {
        auto connection = viewer.connect(*host);
        auto silent = viewer.open(connection);
        // The same two bytes as "header cut short" above, but without a FIN: the rest could still
        // come, so the host has to wait, and the close code is 2 instead of 3.
        viewer.write(silent, std::string("\x01\x00", 2));
        // A complete, valid request that waits for a grant which does not come; nothing of the
        // file may reach the viewer.
        auto other = viewer.open(connection);
        viewer.write(other, get_request("/alive.txt"));
        viewer.finish(other);
        auto closed = viewer.wait_closed(connection, 10s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->by, transport::CloseInfo::By::Peer);
        EXPECT_EQ(closed->code, 2u);
        EXPECT_EQ(closed->reason, "authentication timeout");
        auto leaked = viewer.read_to_end(other);
        // Either a failed read or an empty one will do. The message dereferences leaked just when
        // the check fails, and then it holds a value.
        EXPECT_TRUE(!leaked || leaked->empty()) << *leaked;
    }
    // A connection that never opens a stream meets the same deadline.
    {
        // Here the host has no stream at all to wait on, so the deadline must run from the
        // connection and not from its first stream.
        auto connection = viewer.connect(*host);
        auto closed = viewer.wait_closed(connection, 10s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 2u);
    }

    auto response = fetch(viewer, *host, credential, "/alive.txt");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "still here\n");
    // A wait of zero asks whether the process has ended; no status means that the same host lived
    // through all of the above.
    EXPECT_FALSE(host->process().wait(0ms));
}

// Losing the store must shut viewers out, not let them in, and repairing it must be enough to let
// them in again.
TEST_F(HostAgentTest, DamagedCredentialStoreRefusesEveryone) {
    auto host = start_host();
    const std::string credential = credential_of(*host->pairing_code());
    const auto store = state_.path() / "state" / "credentials.json";
    const std::string intact = read_file(store);
    Viewer viewer;
    // Shows first that the credential is good, so that the refusal below can be put down to the
    // file.
    EXPECT_EQ(try_credential(viewer, *host, credential), kGranted);

    // Half of the JSON text, as after a write that was cut off. The host is running, so it has to
    // read the file again for the next attempt.
    write_file(store, intact.substr(0, intact.size() / 2));
    EXPECT_EQ(try_credential(viewer, *host, credential), kRefused);
    EXPECT_TRUE(host->process().wait_for_stderr("reason=store_unreadable", 5s));
    write_file(store, intact);
    EXPECT_EQ(try_credential(viewer, *host, credential), kGranted);

    // Nor does a host start on a damaged store, or does the CLI change it.
    host->process().terminate();
    ASSERT_TRUE(host->process().wait(10s));
    write_file(store, "{");
    // Starting a host, issuing and listing each need the store, and each has to stop with code 1.
    // Issuing matters most: it writes the file, and starting from an empty list would drop the
    // credentials it could not read.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--gateway", nginx_.address(), "--listen", "127.0.0.1:0"},
          std::vector<std::string>{"credential", "issue"}, std::vector<std::string>{"credential", "list"}}) {
        std::vector<std::string> argv = {ORVIK_HOST_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--state-dir", (state_.path() / "state").string()});
        ChildProcess child(argv, ChildOptions{{}, "host", false});
        auto status = child.wait(10s);
        ASSERT_TRUE(status) << args[0];
        EXPECT_EQ(status->code, 1) << args[0];
        EXPECT_TRUE(child.wait_for_stderr("damaged credential file", 5s)) << child.stderr_text();
    }
    // The broken text is still there byte for byte, so its owner can look at it or restore it.
    EXPECT_EQ(read_file(store), "{");
}

// Runs the program to its end for each command line. Code 0 is success, 2 an argument it cannot
// accept, 1 a valid command that failed.
TEST_F(HostAgentTest, CommandLineErrorsAndExitCodes) {
    // This folder is not created by the test, so listing credentials must cope with a state folder
    // that has none, printing nothing and returning 0.
    const std::string dir = (state_.path() / "cli").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string output;  // expected on stdout (code 0) or stderr
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage:"},
        {{"--gateway", "localhost:80"},
         2,
         "orvik-host: --gateway: \"localhost\" is not a numeric IP address"},
        {{"credential", "list", "--state-dir", dir}, 0, ""},
        {{"credential", "revoke", "0123456789abcdef", "--state-dir", dir},
         1,
         "orvik-host: cannot revoke the credential: no credential with id 0123456789abcdef"},
        {{"--gateway", "127.0.0.1:80", "--listen", "192.0.2.1:1", "--state-dir", dir}, 1, "cannot bind"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {ORVIK_HOST_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv, ChildOptions{{}, "host", false});
        auto status = child.wait(10s);
        ASSERT_TRUE(status) << c.args[0];
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, c.code) << child.stderr_text();
        // The exit can be seen before the last output has been read, so the streams are read to
        // their end before they are compared.
        child.wait_for_output_end(5s);
        if (c.code == 0) {
            const auto lines = child.stdout_lines();
            // An empty expectation means no line on stdout at all; otherwise the first line must
            // match exactly. Error texts are searched for as a part of stderr.
            EXPECT_EQ(c.output.empty(), lines.empty());
            if (!lines.empty()) {
                EXPECT_EQ(lines[0], c.output);
            }
        } else {
            EXPECT_NE(child.stderr_text().find(c.output), std::string::npos) << child.stderr_text();
        }
    }
}

TEST_F(HostAgentTest, UnreachableGatewayEndsTheStreamEmpty) {
    TempDir other_state;
    // Built directly instead of through start_host, which would point it at nginx. The port was
    // free a moment ago, so nothing is expected to listen there.
    HostProcess host("127.0.0.1:" + std::to_string(free_tcp_port()), other_state.path());
    Viewer viewer;
    auto connection = viewer.connect(host);
    auto stream = viewer.open(connection);
    ASSERT_EQ(viewer.authenticate(stream, credential_of(*host.pairing_code())), kGranted);
    viewer.write(stream, get_request("/"), true);  // the host may have stopped our side already
    // An empty string is a stream that ended properly without data; a failed read would give no
    // value and not compare equal.
    EXPECT_EQ(viewer.read_to_end(stream), std::optional<std::string>(""));
    EXPECT_TRUE(host.process().wait_for_stderr("gateway_unreachable conn=1", 10s));
    // A gateway that is down costs the viewer this stream, not the connection, so it can try again
    // without a new authentication.
    EXPECT_FALSE(connection.is_closed());
}

TEST_F(HostAgentTest, ViewerResetAbortsTheGatewayConnection) {
    auto host = start_host();
    Viewer viewer;
    auto connection = viewer.connect(*host);
    auto stream = viewer.open(connection);
    ASSERT_EQ(viewer.authenticate(stream, credential_of(*host->pairing_code())), kGranted);
    // Promises 10,000,000 bytes, of which 1,000,000 are sent, so the upload is unfinished when the
    // reset comes.
    viewer.write(stream, "PUT /upload/cut.bin HTTP/1.1\r\nHost: gateway\r\nContent-Length: 10000000\r\n\r\n");
    viewer.write(stream, random_bytes(1'000'000));
    stream.send.reset(7);
    // Waited for before the file is looked for: by then the host has dealt with the reset.
    EXPECT_TRUE(host->process().wait_for_stderr("relay_failed conn=1 stream=0", 10s));
    // An upload passed on as if it had ended normally could leave a shortened file behind.
    EXPECT_FALSE(std::filesystem::exists(nginx_.docroot() / "upload/cut.bin"));
}

TEST_F(HostAgentTest, HundredMegabytesEachWay) {
    // 104,857,600 bytes, exactly 100 chunks. The loops rely on the size being a multiple of the
    // chunk, or they would produce more than kSize.
    constexpr std::size_t kSize = 100 * 1024 * 1024;
    constexpr std::size_t kChunk = 1024 * 1024;
    ContentStream download_content(1);
    {
        // The inner block closes the stream, so the file is completely written before the host is
        // asked for it.
        std::ofstream out(nginx_.docroot() / "big.bin", std::ios::binary);
        for (std::size_t done = 0; done < kSize; done += kChunk) out << download_content.next(kChunk);
    }
    const std::string download_sha = download_content.digest();
    auto host = start_host();
    const std::string credential = credential_of(*host->pairing_code());
    Viewer viewer;
    auto connection = viewer.connect(*host);
    auto first = viewer.open(connection);
    ASSERT_EQ(viewer.authenticate(first, credential), kGranted);

    // Download: hash as it arrives.
    viewer.write(first, get_request("/big.bin"));
    // Reads the stream in a coroutine that splits off the response head and hashes the body piece
    // by piece, so the download is not held in memory. It returns the hash and the number of body
    // bytes.
    auto downloaded = viewer.run(
        [](transport::RecvStream& recv) -> boost::asio::awaitable<std::pair<std::string, std::size_t>> {
            crypto_hash_sha256_state state;
            crypto_hash_sha256_init(&state);
            std::vector<std::uint8_t> buf(256 * 1024);
            std::string head;
            bool in_body = false;
            std::size_t body = 0;
            for (;;) {
                auto n = co_await recv.read_some(buf);
                if (!n) {
                    // ADD_FAILURE, since ASSERT contains a plain return, which a coroutine does
                    // not allow. The loop ends and the values so far are still compared below.
                    ADD_FAILURE() << "download failed after " << body << " body bytes: " << n.error().text();
                    break;
                }
                if (*n == 0) break;
                std::size_t from = 0;
                if (!in_body) {
                    head.append(reinterpret_cast<const char*>(buf.data()), *n);
                    const auto end = head.find("\r\n\r\n");
                    // The blank line has not come yet, and it may be split between two reads, so
                    // the search covers the collected head and not just the last buffer.
                    if (end == std::string::npos) continue;
                    in_body = true;
                    // Finds where the body starts within the current buffer. If 100 bytes came
                    // before, this read brings 1000 and the blank line is at 236, head has 1100
                    // bytes, 860 of them body, so hashing starts at 140 in buf.
                    const std::size_t body_bytes = head.size() - (end + 4);
                    from = *n - body_bytes;
                }
                // After the head is done, from is 0 and the whole read is hashed; if the head
                // ended exactly with the buffer, this adds nothing.
                crypto_hash_sha256_update(&state, buf.data() + from, *n - from);
                body += *n - from;
            }
            unsigned char out[crypto_hash_sha256_BYTES];
            crypto_hash_sha256_final(&state, out);
            co_return std::pair{hex(out, sizeof out), body};
        }(first.recv));
    // The size is compared before the hash because it tells a cut-off download from a damaged one.
    EXPECT_EQ(downloaded.second, kSize) << nginx_.error_log();
    EXPECT_EQ(downloaded.first, download_sha);
    viewer.finish(first);

    // Upload on a second stream of the same connection: a PUT that nginx stores.
    ContentStream upload_content(2);
    // No authentication on this stream: the grant on the first one holds for the connection.
    auto up = viewer.open(connection);
    viewer.write(up,
                 "PUT /upload/big.bin HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(kSize) + "\r\n\r\n");
    // Each chunk is produced just before it is written and added to the hash as it is made, so the
    // digest below covers exactly what was sent.
    for (std::size_t done = 0; done < kSize; done += kChunk) viewer.write(up, upload_content.next(kChunk));
    viewer.finish(up);
    auto response = viewer.read_to_end(up);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << *response;
    // Compares the file nginx stored, not an echo, so this covers the whole way to the disk.
    EXPECT_EQ(sha256_hex_of_file(nginx_.docroot() / "upload/big.bin"), upload_content.digest());
}

// A killed process cannot say goodbye, so the viewer has nothing but silence to go by. Both ends
// use an idle timeout of 1500 ms, well inside the 10 s the test waits.
TEST_F(HostAgentTest, KilledHostIsNoticedWithinTheIdleTimeout) {
    auto host = start_host({"--idle-timeout-ms", "1500"});
    Viewer viewer(1500ms);
    auto connection = viewer.connect(*host);
    auto stream = viewer.open(connection);
    ASSERT_EQ(viewer.authenticate(stream, credential_of(*host->pairing_code())), kGranted);
    host->process().kill();
    ASSERT_TRUE(host->process().wait(5s));
    auto closed = viewer.wait_closed(connection, 10s);
    ASSERT_TRUE(closed) << "the viewer never noticed the host was gone";
    // The close must come from this side; one by the peer would mean that the host still managed
    // to send it.
    EXPECT_NE(closed->by, transport::CloseInfo::By::Peer);
}

// The counterpart to the killed host: on SIGTERM the host tells its viewers, with code 0 and a
// reason, and then exits with 0. A relay that is still open must not hold the shutdown up.
TEST_F(HostAgentTest, TerminatedHostClosesConnectionsAndExitsCleanly) {
    write_file(nginx_.docroot() / "x.txt", "x");
    auto host = start_host();
    Viewer viewer;
    auto connection = viewer.connect(*host);
    auto stream = viewer.open(connection);
    ASSERT_EQ(viewer.authenticate(stream, credential_of(*host->pairing_code())), kGranted);
    viewer.write(stream, "GET /x.txt HTTP/1.1\r\nHost: gateway\r\n\r\n");  // keep-alive: the relay stays open

    host->process().terminate();
    auto closed = viewer.wait_closed(connection, 10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->by, transport::CloseInfo::By::Peer);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "host shutdown");
    // Checked after the close has arrived, so an exit without that message does not pass.
    auto status = host->process().wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// One GET on a loopback address; the whole answer, head and body.
std::string http_get_loopback(const std::string& address, const std::string& path) {
    auto endpoint = host::parse_tcp_endpoint(address);
    // An unusable address and a failed connection both give an empty answer, which the caller's
    // check for a status line then reports.
    if (!endpoint) return {};
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(*endpoint, ec);
    if (ec) return {};
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request), ec);
    std::string answer;
    char buf[4096];
    for (;;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        // Appended before ec is looked at, so bytes counted by a read that also reports an error
        // are kept. The loop ends through an error, normally the end of the stream, which is why
        // the request asks for Connection: close.
        answer.append(buf, n);
        if (ec) break;
    }
    return answer;
}

// Looks for the name at the start of a line and followed by a space, so a longer name or a comment
// line that mentions it does not match; labels have to be part of the name. Gives -1 when the
// sample is missing, which differs from a real 0.
long long sample(const std::string& metrics, const std::string& name) {
    const auto at = metrics.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    // The 2 stands for the newline and the space around the name: for "\nabc 3" found at 0, the
    // number starts at 5. stoll stops at the line end, so the lines after it do no harm.
    return std::stoll(metrics.substr(at + name.size() + 2));
}

TEST_F(HostAgentTest, MetricsCountConnectionsStreamsBytesAndRefusals) {
    const std::string content = random_bytes(100'000);
    write_file(nginx_.docroot() / "counted.bin", content);
    auto host = start_host({"--metrics-listen", "127.0.0.1:0"});
    // The host was given port 0, so the address really used has to be read from its output.
    const auto address = host->process().wait_for_line("metrics ", 5s);
    ASSERT_TRUE(address);
    const std::string credential = credential_of(*host->pairing_code());
    Viewer viewer;

    // One granted connection with one stream; the two attempts below are refused. That gives the
    // totals checked later: 3 connections, 1 grant, 1 refusal for each of two reasons.
    auto response = fetch(viewer, *host, credential, "/counted.bin");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->body.size(), content.size());
    std::string wrong_secret = credential;
    wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(try_credential(viewer, *host, wrong_secret), kRefused);
    EXPECT_EQ(try_credential(viewer, *host, "0123456789abcdef.bm90LWEtcmVhbC1zZWNyZXQ"), kRefused);

    const std::string answer = http_get_loopback(*address, "/metrics");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(sample(answer, "orvik_host_connections_total"), 3);
    EXPECT_EQ(sample(answer, "orvik_host_access_granted_total"), 1);
    EXPECT_EQ(sample(answer, "orvik_host_access_refused_total{reason=\"wrong_secret\"}"), 1);
    EXPECT_EQ(sample(answer, "orvik_host_access_refused_total{reason=\"unknown\"}"), 1);
    // The streams that carried refused credentials do not count, or this would be 3.
    EXPECT_EQ(sample(answer, "orvik_host_streams_total"), 1);
    EXPECT_GT(sample(answer, "orvik_host_relayed_bytes_total{direction=\"to_gateway\"}"), 0);
    // More than the 100,000 bytes of the file, because the response head passes through the relay
    // as well.
    EXPECT_GT(sample(answer, "orvik_host_relayed_bytes_total{direction=\"from_gateway\"}"),
              static_cast<long long>(content.size()));
    EXPECT_EQ(http_get_loopback(*address, "/nothing").rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace orvik::test
