// The recheck of granted connections against the credential store, on a clock the test moves.

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/access_watch.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvik::host {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kNow = 1'700'000'000;

// A watcher on this thread's io_context whose clock is `now`. Each look at the store reads the
// clock once, so counting reads tells when a recheck has happened, with no wait for time.
struct WatchScene {
    test::TempDir dir;
    std::shared_ptr<HostContext> context = std::make_shared<HostContext>(
        CredentialStore(dir.path() / "state"), boost::asio::ip::tcp::endpoint{}, 10s);
    std::uint64_t now = kNow;
    int reads = 0;
    boost::asio::io_context io;

    WatchScene() {
        context->unix_now = [this] {
            ++reads;
            return now;
        };
        context->access_recheck = 1ms;
        boost::asio::co_spawn(io, watch_access(context), boost::asio::detached);
    }
    // A granted connection (without a peer: closing it is a no-op) for a fresh credential.
    std::string grant(std::uint64_t serial, std::chrono::seconds ttl) {
        auto issued = context->credentials.issue(ttl, kNow);
        EXPECT_TRUE(issued) << issued.error().text();
        context->connections.add(serial, transport::Connection());
        context->connections.grant(serial, issued->record.id);
        return issued->record.id;
    }
    // Runs the watcher for one more look at the store, at `at`.
    bool recheck_at(std::uint64_t at) {
        now = at;
        const int target = reads + 1;
        while (reads < target) {
            if (io.run_one_for(5s) == 0) return false;
        }
        return true;
    }
    std::vector<std::uint64_t> granted() const {
        std::vector<std::uint64_t> serials;
        for (const auto& g : context->connections.granted()) serials.push_back(g.serial);
        return serials;
    }
};

TEST(AccessWatch, ExpiryEndsTheGrantFromItsExpirySecondOn) {
    WatchScene scene;
    scene.grant(1, 60s);
    scene.grant(2, 3600s);
    ASSERT_TRUE(scene.recheck_at(kNow + 59));
    EXPECT_EQ(scene.granted(), (std::vector<std::uint64_t>{1, 2}));
    test::capture_stderr();
    ASSERT_TRUE(scene.recheck_at(kNow + 60));
    const std::string log = test::captured_stderr();
    EXPECT_EQ(scene.granted(), (std::vector<std::uint64_t>{2}));
    EXPECT_NE(log.find("access_ended conn=1 credential="), std::string::npos) << log;
    EXPECT_NE(log.find("reason=expired"), std::string::npos) << log;
    // Named once: a later look does not end it again.
    test::capture_stderr();
    ASSERT_TRUE(scene.recheck_at(kNow + 61));
    EXPECT_EQ(test::captured_stderr(), "");
}

TEST(AccessWatch, RevocationEndsOnlyThatCredentialsGrant) {
    WatchScene scene;
    const std::string first = scene.grant(1, 3600s);
    scene.grant(2, 3600s);
    ASSERT_TRUE(scene.recheck_at(kNow + 1));
    EXPECT_EQ(scene.granted(), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_TRUE(scene.context->credentials.revoke(first, kNow + 2));
    test::capture_stderr();
    ASSERT_TRUE(scene.recheck_at(kNow + 2));
    const std::string log = test::captured_stderr();
    EXPECT_EQ(scene.granted(), (std::vector<std::uint64_t>{2}));
    EXPECT_NE(log.find("credential=" + first + " reason=revoked"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvik::host
