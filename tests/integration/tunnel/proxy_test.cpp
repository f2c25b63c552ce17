// Browsers on 127.0.0.1 reaching nginx behind a real orvik-host through the local proxy.

#include <gtest/gtest.h>
#include <sodium.h>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/async_sync.hpp"
#include "common/task.hpp"
#include "common/text.hpp"
#include "support/eventually.hpp"
#include "support/file_hash.hpp"
#include "support/port_range.hpp"
#include "tunnel/host_stream.hpp"
#include "tunnel/local_proxy.hpp"
#include "tunnel_fixture.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Output of a shell pipeline (fixed text, no outside input).
std::string run_pipeline(const std::string& command) {
    // A pipeline that cannot be started gives an empty string, and the exit status is dropped, so
    // callers have to judge by the output alone.
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// One random 1 MiB block is written again and again with its index in the first two bytes, which
// is much cheaper than fresh random data. The index repeats after 65,536 blocks, or 64 GiB. The
// last write is cut to size: for 1,000,000,000 bytes, 953 full blocks leave 707,072 bytes for the
// 954th.
void write_big_file(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<unsigned char> block(1 << 20);
    randombytes_buf(block.data(), block.size());
    for (std::uint64_t written = 0, i = 0; written < size; written += block.size(), ++i) {
        block[0] = static_cast<unsigned char>(i);  // no two blocks alike, so reordering would show
        block[1] = static_cast<unsigned char>(i >> 8);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    }
}

// A blocking HTTP/1.1 GET with Connection: close; returns everything the server sent.
std::string http_get(std::uint16_t port, const std::string& path) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    // With Connection: close the end of the stream marks the end of the answer, so the read runs
    // until an error. That error is not looked at: a connection cut early gives a short or empty
    // string, and callers have to check the content. A failed connect or write throws instead.
    asio::read(socket, asio::dynamic_buffer(response), ec);
    return response;
}

// Writes `pieces` one after the other on a fresh connection and returns everything that came back.
std::string raw_exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // One write for each piece, with no pause between them; TCP may still join pieces before the
    // proxy reads them.
    for (const auto& piece : pieces) asio::write(socket, asio::buffer(piece));
    std::string response;
    boost::system::error_code ec;
    // Returns only once the other side closes. A request without Connection: close therefore also
    // tests that the proxy hangs up after its answer.
    asio::read(socket, asio::dynamic_buffer(response), ec);
    return response;
}

// Whether a loopback TCP socket on `port` is in TIME_WAIT, from /proc/net/tcp.
bool time_wait_on(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state;
        fields >> slot >> local_address >> remote_address >> state;
        // State 06 is TIME_WAIT in the kernel's numbering. Matching the local column finds the
        // proxy's end of a connection; the browser's end has this port in the remote column.
        if (local_address == local && state == "06") return true;
    }
    return false;
}

// Adds a running proxy to the tunnel fixture. A test first prepares its files and, if it needs
// another credential, its link, then calls start_proxy() and talks to the returned port as a
// browser would; TearDown() stops the listener.
class ProxyTest : public TunnelFixture {
protected:
    // Binds a proxy on a free port and runs the listener until the test ends.
    std::uint16_t start_proxy() {
        auto proxy = tunnel::bind_local_proxy(runtime_.executor(), free_tcp_port());
        EXPECT_TRUE(proxy.ok()) << proxy.error().text();
        // Read from the proxy because binding may have moved on to a later port than the one asked
        // for, and read now because the proxy is moved into the listener below.
        const std::uint16_t port = proxy->port;
        stop_ = std::make_shared<StopSignal>(runtime_.executor());
        listener_ =
            TaskHandle::spawn(runtime_.executor(),
                              tunnel::run_proxy_listener(std::move(proxy).value(), link_, endpoint_, stop_));
        return port;
    }
    void TearDown() override {
        // Null when a test ended before start_proxy(), as the one that skips without root does.
        // The listener is told to stop before the base fixture takes down its own part.
        if (stop_) stop_->trigger();
        TunnelFixture::TearDown();
    }

    std::shared_ptr<StopSignal> stop_;
    TaskHandle listener_;
};

TEST_F(ProxyTest, OneGigabyteArrivesByteExact) {
    // A smaller size can be set for a quick run; text that is not a number makes stoull throw and
    // fails the test.
    const char* override_size = std::getenv("ORVIK_BIG_TRANSFER_BYTES");
    const std::uint64_t size = override_size ? std::stoull(override_size) : 1'000'000'000;
    const auto file = host_.nginx().docroot() / "big.bin";
    write_big_file(file, size);
    const std::string expected = sha256_hex_of_file(file);
    const std::uint16_t port = start_proxy();

    // The body is hashed as it streams, so it is never held in memory. If curl stops early,
    // sha256sum still hashes what arrived, and the failure shows as a different digest. Its output
    // starts with 64 hex digits, followed by a file name that the comparison leaves out.
    const std::string out = run_pipeline(
        "curl -sS --max-time 600 -o - http://127.0.0.1:" + std::to_string(port) + "/big.bin | sha256sum");
    EXPECT_EQ(out.substr(0, 64), expected);
    std::filesystem::remove(file);
}

// A browser that takes small bites through a small receive window: the proxy's gathered writes
// come back short and must go on where they stopped.
TEST_F(ProxyTest, ASlowReaderGetsEveryByteInOrder) {
    constexpr std::uint64_t kSize = 16u << 20;
    const auto file = host_.nginx().docroot() / "slow.bin";
    write_big_file(file, kSize);
    const std::string expected = sha256_hex_of_file(file);
    const std::uint16_t port = start_proxy();

    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // Set before connecting, because the receive window is first announced in the handshake. An
    // option needs an open socket, hence the explicit open().
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer("GET /slow.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nConnection: close\r\n\r\n"));
    std::string head;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::uint64_t body = 0;
    std::array<char, 512> bite{};
    boost::system::error_code ec;
    while (!ec) {
        const std::size_t n = socket.read_some(asio::buffer(bite), ec);
        std::string_view got(bite.data(), n);
        // Until the blank line is found, bites collect in head; whatever follows it in the same
        // bite is already body. With a head of 240 bytes, the first bite of 512 carries 272 body
        // bytes, and got is pointed at those. Later bites skip this step and are hashed directly.
        if (head.find("\r\n\r\n") == std::string::npos) {
            head.append(got);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            got = std::string_view(head).substr(end + 4);
        }
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(got.data()), got.size());
        body += got.size();
    }
    // Only an orderly close counts; a reset after the last byte would leave another error here.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 100);
    EXPECT_EQ(body, kSize);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    EXPECT_EQ(hex_lower(digest, sizeof digest), expected);
    std::filesystem::remove(file);
}

TEST_F(ProxyTest, ConcurrentBrowsersEachGetTheirOwnAnswerWithOneAuthentication) {
    constexpr int kBrowsers = 200;
    for (int i = 0; i < kBrowsers; ++i) {
        // The temporary stream closes at the end of the statement, so each file is complete before
        // a browser can ask for it. Every file has its own text, which makes a swapped answer
        // visible.
        std::ofstream(host_.nginx().docroot() / ("f" + std::to_string(i) + ".txt")) << "file-" << i << "-end";
    }
    const std::uint16_t port = start_proxy();

    // Sized beforehand, so each thread fills its own element and the vector never reallocates
    // under them; no lock is needed.
    std::vector<std::string> answers(kBrowsers);
    std::vector<std::thread> browsers;
    for (int i = 0; i < kBrowsers; ++i) {
        browsers.emplace_back([&, i] { answers[i] = http_get(port, "/f" + std::to_string(i) + ".txt"); });
    }
    for (auto& b : browsers) b.join();
    for (int i = 0; i < kBrowsers; ++i) {
        EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 200")) << i;
        // Including the blank line pins the whole body: extra bytes in front of the file's text
        // would fail too.
        EXPECT_TRUE(answers[i].ends_with("\r\n\r\nfile-" + std::to_string(i) + "-end")) << i;
    }
    // The first streams raced on a fresh connection, yet only one carried the credential.
    EXPECT_EQ(log_count("transport_connected"), 1u);
    EXPECT_EQ(log_count("auth_succeeded"), 1u);
}

TEST_F(ProxyTest, RefusedCredentialClosesTheBrowserAtOnce) {
    // Replaced before start_proxy(), which hands the link to the listener.
    link_ = make_link("revoked-or-unknown");
    const std::uint16_t port = start_proxy();
    const std::string answer = http_get(port, "/host/health");
    // Not even an error page: the refusal becomes known while the host stream is being opened, and
    // the browser's connection is closed without a byte.
    EXPECT_EQ(answer, "");
    EXPECT_EQ(log_count("proxy_tunnel_error host_node_id=" + host_.node_id() +
                        " error=主机拒绝了访问(配对码无效/已吊销/已过期)"),
              1u);
}

TEST_F(ProxyTest, HostKilledMidDownloadEndsTheBrowserAndTheNextStreamReconnects) {
    // Far more than the 65,536 bytes read before the kill, so the download is still under way when
    // the host dies.
    write_big_file(host_.nginx().docroot() / "big.bin", 300'000'000);
    const std::uint16_t port = start_proxy();

    asio::io_context io;
    tcp::socket browser(io);
    browser.connect({asio::ip::make_address("127.0.0.1"), port});
    // No Connection: close here, so the end seen below is not one the browser asked for.
    asio::write(browser, asio::buffer("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\n\r\n"));
    std::vector<char> buf(1 << 16);
    // Fills the whole buffer before returning, which proves that data was flowing through the
    // tunnel before the host is killed.
    std::size_t got = asio::read(browser, asio::buffer(buf));
    ASSERT_EQ(got, buf.size());

    host_.kill();
    // The browser connection must end (end of stream or error), however long the download was.
    const auto started = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    while (!ec) browser.read_some(asio::buffer(buf), ec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    host_.start();
    // Opened directly on the link, without a browser: the slot's old connection is dead, so this
    // has to make a new one. The count of two is the first connection plus this one.
    auto stream = run_on(runtime_, tunnel::open_host_stream(*link_, endpoint_));
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    EXPECT_EQ(log_count("transport_connected"), 2u);
}

TEST_F(ProxyTest, RequestsNamingAnotherHostGet421AndNeverReachTheHost) {
    const std::uint16_t port = start_proxy();
    const std::string p = std::to_string(port);
    // What a page gets after pointing its own name at 127.0.0.1, and near misses of our own names.
    const std::vector<std::string> hosts = {"attacker.example:" + p, "127.0.0.1.attacker.example:" + p,
                                            "127.0.0.1:" + std::to_string(port + 1), "127.0.0.1"};
    // The name has to match as a whole, and the port with it. A prefix test would let the second
    // name through, the third has the right address with the wrong port, and the last has no port,
    // which in HTTP means 80.
    for (const auto& host : hosts) {
        const std::string answer =
            raw_exchange(port, {"GET /host/health HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) << host << "\n" << answer;
    }
    EXPECT_EQ(log_count("proxy_request_refused host_node_id=" + host_.node_id()), hosts.size());
    EXPECT_EQ(log_count("transport_connect_start"), 0u);  // the host never heard of them

    // The same path with the right Host works, so the refusals came from the header and not from a
    // broken route. It goes last because it starts the transport connection that the count above
    // must not see.
    EXPECT_TRUE(http_get(port, "/host/health").starts_with("HTTP/1.1 200 OK\r\n"));
}

// What another local account gets: the client runs in a child that has dropped to nobody.
std::string exchange_as_nobody(std::uint16_t port, const std::string& request) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // The child gets a copy of the calling thread only. A lock held by another thread at this
    // moment, such as the allocator's, would stay locked in it forever, so the request text is
    // built before the fork and the child allocates nothing.
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent has threads.
        ::close(out[0]);
        // Groups go first and the user id last, because without root the process may no longer
        // change its groups. Real, effective and saved ids are all set, so the child cannot return
        // to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent closed its own copy of the write end just above; with it open, the loop below
    // would never see the end of the pipe after the child exits.
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waited for only after the pipe is drained: a child blocked on a full pipe would not exit,
    // and both sides would hang.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code names the step that failed: 2 for changing identity, 3 for connecting, 4 for
    // sending the request, 5 for passing the answer on. Appended to the answer, it shows up in the
    // message of a failed assertion.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        answer += "\n[client exit " + std::to_string(WEXITSTATUS(status)) + "]";
    return answer;
}

TEST_F(ProxyTest, AnotherUsersConnectionIsRefusedAndNeverReachesTheHost) {
    if (::geteuid() != 0) {
        // CI runs it or fails: a skip there would let a run without the check pass.
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true")
            FAIL() << "CI=true, but only root can run a client as another user";
        GTEST_SKIP() << "needs root to run the client as nobody";
    }
    const std::uint16_t port = start_proxy();
    // Host carries the proxy's own name and port, so the account behind the socket is the only
    // ground for refusal. The from= marker makes the request recognisable in nginx's log.
    const std::string request =
        "GET /host/health?from=nobody HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    const std::string answer = exchange_as_nobody(port, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_EQ(log_count("proxy_request_refused host_node_id=" + host_.node_id() + " reason=other_user"), 1u);
    EXPECT_EQ(log_count("transport_connect_start"), 0u);  // the host never heard of it

    // The user's own request passes; nginx saw that one only.
    EXPECT_TRUE(http_get(port, "/host/health?from=owner").starts_with("HTTP/1.1 200 OK\r\n"));
    // Finding the owner's request shows that the log is being written, which gives the absence of
    // the other one its meaning.
    const std::string served = host_.nginx().access_log();
    EXPECT_NE(served.find("from=owner"), std::string::npos) << served;
    EXPECT_EQ(served.find("from=nobody"), std::string::npos) << served;
}

TEST_F(ProxyTest, CrossSiteRequestsGet403AndNeverReachTheHost) {
    const std::uint16_t port = start_proxy();
    const std::string p = std::to_string(port);
    // The extra text has to consist of whole header lines, each ending in \r\n; only the closing
    // blank line is added here. Without Connection: close, the connection stays open unless the
    // proxy ends it.
    const auto head = [&](const std::string& path, const std::string& extra) {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + extra + "\r\n";
    };
    // A page elsewhere posting blind to the port, and another host's proxy page (same site).
    const std::string cross =
        "POST /api/stage?from=cross HTTP/1.1\r\nHost: 127.0.0.1:" + p +
        "\r\nOrigin: http://lab-news.example\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_TRUE(raw_exchange(port, {cross}).starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_TRUE(
        raw_exchange(port, {head("/?from=samesite", "Origin: http://127.0.0.1:" + std::to_string(port + 1) +
                                                        "\r\nSec-Fetch-Site: same-site\r\n")})
            .starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(log_count("transport_connect_start"), 0u);

    // No Sec-Fetch-Site this time, as from a client that does not send it: the foreign Origin has
    // to be enough by itself.
    EXPECT_TRUE(raw_exchange(port, {head("/?from=origin", "Origin: http://lab-news.example\r\n")})
                    .starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(log_count("transport_connect_start"), 0u);

    // On a kept-alive connection the page's own request is answered, a foreign one after it is not.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket,
                asio::buffer(head("/host/health?from=own",
                                  "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:" + p + "\r\n")));
    std::string first;
    // A kept-alive connection has no end of stream to wait for, so the length is counted. 16 is
    // the length of "Content-Length: "; with the blank line at 200 and a body of 3, the answer is
    // whole at 207 bytes.
    const auto whole = [&] {
        const auto blank = first.find("\r\n\r\n");
        const auto length = first.find("Content-Length: ");
        return blank != std::string::npos && length != std::string::npos &&
               first.size() >= blank + 4 + std::stoul(first.substr(length + 16));
    };
    boost::system::error_code ec;
    while (!ec && !whole()) {
        char buf[4096];
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        first.append(buf, n);
    }
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    // Same socket as the admitted request, so the check has to be made for each request and not
    // once for each connection. The read below ends only when the proxy closes after its 403.
    asio::write(socket, asio::buffer(head("/host/health?from=foreign", "Sec-Fetch-Site: cross-site\r\n")));
    std::string second;
    asio::read(socket, asio::dynamic_buffer(second), ec);
    EXPECT_TRUE(second.starts_with("HTTP/1.1 403 Forbidden\r\n")) << second;
    // The three are the cross-site POST, the same-site page and the foreign request on the
    // kept-alive connection. The first two also carry a foreign Origin but are logged under
    // fetch_site, so that reason wins when both apply; foreign_origin is left with the request
    // that had Origin alone.
    EXPECT_EQ(log_count("proxy_request_refused host_node_id=" + host_.node_id() + " reason=fetch_site"), 3u);
    EXPECT_EQ(log_count("proxy_request_refused host_node_id=" + host_.node_id() + " reason=foreign_origin"),
              1u);

    // A client that sends neither Origin nor Sec-Fetch-Site, such as a command-line tool, is
    // admitted.
    EXPECT_TRUE(http_get(port, "/host/health?from=tool").starts_with("HTTP/1.1 200 OK\r\n"));
    const std::string served = host_.nginx().access_log();
    EXPECT_NE(served.find("from=own"), std::string::npos) << served;
    EXPECT_NE(served.find("from=tool"), std::string::npos) << served;
    for (const char* never : {"from=cross", "from=samesite", "from=origin", "from=foreign"})
        EXPECT_EQ(served.find(never), std::string::npos) << never << "\n" << served;
}

// Reads one answer with a Content-Length body from a kept-alive connection.
std::string read_one_answer(tcp::socket& socket) {
    std::string answer;
    boost::system::error_code ec;
    for (;;) {
        // Searched again from the start after every read, since the blank line, the header or its
        // number may be split between two reads. If the connection ends first, the partial answer
        // is returned for the caller's assertion to show.
        const auto blank = answer.find("\r\n\r\n");
        const auto length = answer.find("Content-Length: ");
        if (blank != std::string::npos && length != std::string::npos &&
            answer.size() >= blank + 4 + std::stoul(answer.substr(length + 16)))
            return answer;
        char buf[4096];
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return answer;
        answer.append(buf, n);
    }
}

TEST_F(ProxyTest, AnUpgradeTheHostDeclinesLeavesTheConnectionChecked) {
    const std::uint16_t port = start_proxy();
    const std::string p = std::to_string(port);
    const auto head = [&](const std::string& path, const std::string& extra) {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + extra + "\r\n";
    };
    // nginx serves the file and stays on HTTP: the cross-site request after it is still a request.
    for (const std::string upgrade : {"Upgrade: websocket\r\n", "Upgrade:\r\n"}) {
        // Each variant needs a fresh connection, because the proxy closes the previous one after
        // its 403. The second variant sends an Upgrade header with no value.
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket,
                    asio::buffer(head("/host/health?from=upgrade", "Connection: Upgrade\r\n" + upgrade)));
        // The first answer is read to its last byte before the next request goes out, so that the
        // text read afterwards starts with the second status line.
        const std::string first = read_one_answer(socket);
        EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
        // Had the proxy stopped inspecting requests as soon as one asked for an upgrade, this one
        // would reach nginx and come back with 200. Asking is not enough; the host has to agree.
        asio::write(socket,
                    asio::buffer(head("/host/health?from=after-upgrade", "Sec-Fetch-Site: cross-site\r\n")));
        std::string second;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(second), ec);
        EXPECT_TRUE(second.starts_with("HTTP/1.1 403 Forbidden\r\n")) << upgrade << second;
    }

    // What only a program writing raw bytes sends gets 400 and never reaches the host.
    const std::string raw[] = {
        "CONNECT evil.example:443 HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
        head("/host/health?from=cr", "X-Note: a\rb\r\n"),
    };
    // CONNECT asks for a tunnel to a target of the client's choice, which this proxy does not
    // offer. A bare CR inside a header value may be read as a line end by one parser and not by
    // another, so it is refused before nginx could see it differently.
    for (const auto& request : raw) {
        const std::string answer = raw_exchange(port, {request});
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << answer;
    }
    const std::string served = host_.nginx().access_log();
    // The refused request's from=after-upgrade does not contain this text, so only the admitted
    // one can satisfy the search.
    EXPECT_NE(served.find("from=upgrade"), std::string::npos) << served;
    for (const char* never : {"from=after-upgrade", "from=cr", "CONNECT"})
        EXPECT_EQ(served.find(never), std::string::npos) << never << "\n" << served;
}

TEST_F(ProxyTest, AnAdmittedRequestIsRelayedUnchangedEvenWhenItsHeadArrivesInPieces) {
    const std::uint16_t port = start_proxy();
    std::string body(300'000, '\0');
    // Random bytes may include zeros, line ends or anything else that a relay treating the body as
    // text would damage.
    randombytes_buf(body.data(), body.size());
    // The mixed case is deliberate: host names compare without regard to case, and the proxy has
    // to admit this spelling.
    const std::string head = "PUT /upload/pieces.bin HTTP/1.1\r\nHost: LocalHost:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    // The first piece ends inside the path, at "PUT /upload/pieces.b". The second brings the rest
    // of the head together with 1,000 body bytes, which must be passed on even if they are read
    // along with the head. The last holds the other 299,000.
    const std::string answer =
        raw_exchange(port, {head.substr(0, 20), head.substr(20) + body.substr(0, 1000), body.substr(1000)});
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
    std::ifstream stored(host_.nginx().docroot() / "upload/pieces.bin", std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    // Compared as a plain bool, so that a failure prints the stored size instead of 300,000 random
    // bytes.
    EXPECT_TRUE(on_disk == body) << on_disk.size();

    // IPv6 loopback by name is ours too (the listener itself is IPv4).
    EXPECT_TRUE(raw_exchange(port, {"GET /host/health HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n"})
                    .starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ProxyTest, TheNextSessionBindsThePortAgainWhileABrowserConnectionIsInTimeWait) {
    std::ofstream(host_.nginx().docroot() / "small.txt") << "small";
    auto proxy = tunnel::bind_local_proxy(runtime_.executor(), free_tcp_port());
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    const std::uint16_t port = proxy->port;
    auto stop = std::make_shared<StopSignal>(runtime_.executor());
    // Started here instead of through start_proxy(), because the test has to wait for the
    // listener's end, and the future makes that possible.
    auto listener = asio::co_spawn(
        runtime_.executor(), tunnel::run_proxy_listener(std::move(proxy).value(), link_, endpoint_, stop),
        asio::use_future);

    // The proxy ends its side first (the host's answer ends), so its side waits in TIME_WAIT.
    EXPECT_TRUE(http_get(port, "/small.txt").ends_with("\r\n\r\nsmall"));
    // Without a socket in TIME_WAIT the second bind would prove nothing, so the test stops here if
    // none appears.
    ASSERT_TRUE(eventually([&] { return time_wait_on(port); }, std::chrono::seconds(20)));

    stop->trigger();
    // Waits until the listener has really finished, and rethrows if it failed. Binding right after
    // trigger() could find the old listening socket still on the port.
    listener.get();
    auto again = tunnel::bind_local_proxy(runtime_.executor(), port);
    ASSERT_TRUE(again.ok()) << again.error().text();
    // Success alone is not enough: a busy port makes the bind move on to the next one, so a port
    // blocked by TIME_WAIT would show up here as a higher number.
    EXPECT_EQ(again->port, port);
}

TEST(LocalProxyBind, FallsBackToTheNextFreePortAndNamesTheRangeWhenAllAreBusy) {
    asio::io_context io;
    // A run of neighbouring free ports, so that the test alone decides which are busy. The sums
    // below take the run to be ten long, from base to base + 9.
    const std::uint16_t base = free_port_range(tunnel::kProxyPortCandidates);
    std::vector<tcp::acceptor> held;
    held.emplace_back(io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), base});  // only `base` busy
    auto proxy = tunnel::bind_local_proxy(io.get_executor(), base);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    EXPECT_EQ(proxy->port, base + 1);
    EXPECT_EQ(proxy->url(), "http://127.0.0.1:" + std::to_string(base + 1));
    EXPECT_GT(proxy->send_buffer, 0u);

    // Starts at base + 2 because proxy still holds base + 1. With base at 20000, the first
    // acceptor has 20000, the proxy 20001 and this loop 20002 to 20009, so all ten are taken. The
    // acceptors move into held, since each would free its port at the end of its turn.
    for (std::uint16_t p = base + 2; p < base + 10; ++p) {
        tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), p});
        held.push_back(std::move(a));
    }
    auto busy = tunnel::bind_local_proxy(io.get_executor(), base);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().text(),
              "端口 " + std::to_string(base) + "~" + std::to_string(base + 9) + " 均被占用");

    // To the system, port 0 means any free port, and a plain bind would succeed; here it has to be
    // refused.
    auto zero = tunnel::bind_local_proxy(io.get_executor(), 0);
    EXPECT_FALSE(zero.ok());
}

}  // namespace
}  // namespace orvik::test
