// orvik-host against peers that hold no valid credential: what they can make the host keep, that
// access is a connection's own, and that a credential withdrawn on the host ends what it opened.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "host_harness.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/health_check.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

const std::vector<std::uint8_t> kGranted = {0x81, 0x00};
const std::vector<std::uint8_t> kMalformed = {0x81, 0x02};

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::uint64_t proc_status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    ADD_FAILURE() << field << " missing from /proc/" << pid << "/status";
    return 0;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What a flooding peer got out of the host.
struct FloodResult {
    std::size_t streams_opened = 0;  // open_bi succeeded
    std::size_t bytes_acked = 0;     // the host acknowledged the byte and the FIN
};

// On one connection: opens up to `streams` streams, writes one byte and FIN on each, and waits for
// the host to acknowledge them, so the host has taken in every byte it accepted. An open the host
// does not grant within `grant_wait` ends the attempt (the host is holding the stream limit).
// The streams are kept in `keep` so the host cannot let go of them.
asio::awaitable<FloodResult> flood_connection(transport::Connection connection, std::size_t streams,
                                              std::chrono::milliseconds grant_wait,
                                              std::vector<transport::BiStream>& keep) {
    auto ex = co_await asio::this_coro::executor;
    FloodResult result;
    const std::size_t first = keep.size();
    for (std::size_t i = 0; i < streams; ++i) {
        asio::steady_timer timer(ex, grant_wait);
        auto opened = co_await (connection.open_bi() || timer.async_wait(kNoThrow));
        if (opened.index() == 1 || !std::get<0>(opened)) break;
        keep.push_back(std::move(std::get<0>(opened)).value());
        const std::uint8_t byte = 0x01;
        if (!co_await keep.back().send.write_all(std::span(&byte, 1))) break;
        ++result.streams_opened;
    }
    // All FINs go out together; each completes once the host acknowledged its byte and FIN.
    auto pending = std::make_shared<std::size_t>(keep.size() - first);
    auto acked = std::make_shared<std::size_t>(0);
    asio::steady_timer all_done(ex, Clock::time_point::max());
    for (std::size_t i = first; i < keep.size(); ++i) {
        asio::co_spawn(
            ex,
            [](transport::SendStream& send, std::shared_ptr<std::size_t> pending,
               std::shared_ptr<std::size_t> acked, asio::steady_timer& done) -> asio::awaitable<void> {
                if (co_await send.finish()) ++*acked;
                if (--*pending == 0) done.cancel();
            }(keep[i].send, pending, acked, all_done),
            asio::detached);
    }
    if (*pending > 0) co_await all_done.async_wait(kNoThrow);
    result.bytes_acked = *acked;
    co_return result;
}

// The viewer's own way in, as a session's connect runs it: connect, then the health check whose
// first stream carries the access exchange. Returns the time it took, or the error.
Result<double> viewer_connect_ms(const HostProcess& host, const std::string& credential) {
    AppDataSandbox sandbox;  // the viewer's event log stays out of the user's folders
    Runtime runtime;
    tunnel::PathSettings paths;
    paths.candidate_addresses = std::vector{asio::ip::make_address("127.0.0.1")};
    paths.offer_observed_address = false;
    auto endpoint = tunnel::build_endpoint(runtime.executor(), false, paths);
    if (!endpoint) return std::move(endpoint).error();
    tunnel::HostLink link(runtime.executor(), credential,
                          transport::NodeAddr{host.node_id(), {}, {host.listen()}});
    const auto start = Clock::now();
    auto status = asio::co_spawn(
                      runtime.executor(),
                      [&]() -> asio::awaitable<std::optional<Status>> {
                          auto connection = co_await tunnel::connect_host(link, *endpoint);
                          if (!connection.ok()) co_return Status(std::move(connection).error());
                          co_return co_await tunnel::check_host_health(link, *endpoint);
                      },
                      asio::use_future)
                      .get();
    const double took = ms_since(start);
    if (auto connection = link.take_connection()) tunnel::close_host_connection(*connection);
    (*endpoint)->close();
    if (!status->ok()) return std::move(*status).error();
    return took;
}

class HostStrangersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    std::unique_ptr<HostProcess> start_host(std::vector<std::string> extra = {}) {
        return std::make_unique<HostProcess>(nginx_.address(), state_.path() / "state", std::move(extra));
    }

    // Connect, authenticate and one health request on a fresh connection, as a viewer does.
    std::optional<Response> viewer_round(Viewer& viewer, const HostProcess& host,
                                         const std::string& credential,
                                         transport::Connection* kept = nullptr) {
        auto connection = viewer.connect(host);
        auto stream = viewer.open(connection);
        EXPECT_EQ(viewer.authenticate(stream, credential), kGranted);
        auto response = viewer.request(stream, get_request("/host/health"));
        if (kept) *kept = connection;
        return response;
    }

    NginxServer nginx_;
    TempDir state_;
};

TEST_F(HostStrangersTest, StreamFloodWithoutCredentialKeepsHostMemorySmallAndAViewerStillConnects) {
    constexpr std::size_t kConnections = 20;
    constexpr std::size_t kStreamsEach = 1024;
    // Host memory the whole flood may add, at its peak. Unchecked, each one-byte stream costs the
    // host a stream record, a waiting task and a touched receive block: well over 100 MiB here.
    // The sanitizers' redzones and quarantine of freed memory roughly double what allocations cost.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uint64_t kGrowthBoundKib = 32 * 1024;
#else
    constexpr std::uint64_t kGrowthBoundKib = 16 * 1024;
#endif

    // The deadline stays far away: the flood's connections are all still waiting when measured.
    auto host = start_host({"--auth-timeout-ms", "60000"});
    const std::string credential = credential_of(*host->pairing_code());
    {
        Viewer warm_up;  // the first connection's one-time allocations are not the flood's
        ASSERT_TRUE(viewer_round(warm_up, *host, credential));
    }
    const std::uint64_t rss_before = proc_status_kib(host->process().pid(), "VmRSS");

    Viewer stranger;
    std::vector<transport::Connection> connections;
    for (std::size_t i = 0; i < kConnections; ++i) connections.push_back(stranger.connect(*host));
    std::vector<std::vector<transport::BiStream>> kept(kConnections);
    FloodResult total;
    for (std::size_t i = 0; i < kConnections; ++i) {
        auto one = stranger.run(flood_connection(connections[i], kStreamsEach, 500ms, kept[i]));
        total.streams_opened += one.streams_opened;
        total.bytes_acked += one.bytes_acked;
    }
    const std::uint64_t peak = proc_status_kib(host->process().pid(), "VmHWM");
    const std::uint64_t growth = peak > rss_before ? peak - rss_before : 0;
    std::cout << "flood: " << kConnections << " connections, " << total.streams_opened << " streams opened, "
              << total.bytes_acked << " one-byte streams acknowledged; host RSS " << rss_before
              << " KiB before, peak " << peak << " KiB, growth " << growth << " KiB (bound "
              << kGrowthBoundKib << " KiB)" << std::endl;
    EXPECT_LT(growth, kGrowthBoundKib);
    EXPECT_LE(total.streams_opened, kConnections * 2) << "a stranger got more than the exchange needs";
    EXPECT_TRUE(host->process().wait_for_stderr("auth_displaced conn=", 5s))
        << "waiting connections from one source are not bounded";

    // With the flood still holding its connections, a viewer from the same address gets in.
    auto connect_ms = viewer_connect_ms(*host, credential);
    ASSERT_TRUE(connect_ms.ok()) << connect_ms.error().text();
    std::cout << "viewer during the flood: connect, access exchange and health check in " << *connect_ms
              << " ms" << std::endl;
    EXPECT_FALSE(host->process().wait(0ms));
}

TEST_F(HostStrangersTest, ASecondConnectionFromAGrantedNodeIsAStrangerUntilItPresentsACredential) {
    write_file(nginx_.docroot() / "private.txt", "for granted connections only\n");
    auto host = start_host();
    const std::string credential = credential_of(*host->pairing_code());
    Viewer viewer;  // one endpoint: every connection below comes from the same node id
    transport::Connection granted;
    ASSERT_TRUE(viewer_round(viewer, *host, credential, &granted));

    // Its first stream carries a request instead of a credential: refused, never relayed.
    {
        auto connection = viewer.connect(*host);
        auto stream = viewer.open(connection);
        viewer.write(stream, get_request("/private.txt"), true);
        auto reply = viewer.read_to_end(stream);
        ASSERT_TRUE(reply);
        EXPECT_EQ(std::vector<std::uint8_t>(reply->begin(), reply->end()), kMalformed);
        auto closed = viewer.wait_closed(connection, 10s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 3u);
    }
    // Its first stream stays silent and a later one asks: nothing comes back before the deadline.
    {
        auto connection = viewer.connect(*host);
        auto silent = viewer.open(connection);
        auto asking = viewer.open(connection);
        viewer.write(asking, get_request("/private.txt"));
        viewer.finish(asking);
        auto closed = viewer.wait_closed(connection, 10s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 2u);
        auto leaked = viewer.read_to_end(asking);
        EXPECT_TRUE(!leaked || leaked->empty()) << *leaked;
    }
    // The granted connection is untouched by either.
    auto stream = viewer.open(granted);
    auto response = viewer.request(stream, get_request("/private.txt"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "for granted connections only\n");
}

TEST_F(HostStrangersTest, RevokedOrExpiredCredentialEndsTheConnectionsItOpened) {
    // Generous for a one-second recheck; the measured time is printed.
    constexpr auto kEndBound = 5s;
    auto host = start_host();
    const std::string first = credential_of(*host->pairing_code());
    const std::string state_dir = (state_.path() / "state").string();
    auto issued = run_host_cli({"credential", "issue", "--state-dir", state_dir});
    ASSERT_EQ(issued.size(), 4u);
    const std::string second_id = issued[0].substr(14);
    const std::string second = credential_of(issued[2].substr(13));

    Viewer viewer;
    transport::Connection stays, revoked_a, revoked_b;
    ASSERT_TRUE(viewer_round(viewer, *host, first, &stays));
    ASSERT_TRUE(viewer_round(viewer, *host, second, &revoked_a));
    ASSERT_TRUE(viewer_round(viewer, *host, second, &revoked_b));

    run_host_cli({"credential", "revoke", second_id, "--state-dir", state_dir});
    const auto revoked_at = Clock::now();
    for (auto* connection : {&revoked_a, &revoked_b}) {
        auto closed = viewer.wait_closed(*connection, kEndBound);
        ASSERT_TRUE(closed) << "a connection outlived its revoked credential";
        EXPECT_EQ(closed->by, transport::CloseInfo::By::Peer);
        EXPECT_EQ(closed->code, 4u);
        EXPECT_EQ(closed->reason, "access revoked");
    }
    std::cout << "revoked: both connections ended " << ms_since(revoked_at) << " ms after the revoke"
              << std::endl;
    EXPECT_TRUE(host->process().wait_for_stderr("credential=" + second_id + " reason=revoked", 5s));

    // Expiry: a credential that lapses while its connection is open.
    auto short_lived = run_host_cli({"credential", "issue", "--ttl", "3", "--state-dir", state_dir});
    ASSERT_EQ(short_lived.size(), 4u);
    const std::uint64_t expires = std::stoull(short_lived[1].substr(8));
    transport::Connection expiring;
    ASSERT_TRUE(viewer_round(viewer, *host, credential_of(short_lived[2].substr(13)), &expiring));
    auto closed = viewer.wait_closed(expiring, 3s + kEndBound);
    ASSERT_TRUE(closed) << "a connection outlived its expired credential";
    EXPECT_EQ(closed->code, 5u);
    EXPECT_EQ(closed->reason, "access expired");
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::cout << "expired: connection ended "
              << std::chrono::duration<double, std::milli>(now - std::chrono::seconds(expires)).count()
              << " ms after the expiry second began" << std::endl;

    // The connection opened with the valid credential serves on.
    auto stream = viewer.open(stays);
    auto response = viewer.request(stream, get_request("/host/health"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
    EXPECT_FALSE(stays.is_closed());
}

}  // namespace
}  // namespace orvik::test
