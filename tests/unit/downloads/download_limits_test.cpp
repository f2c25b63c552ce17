// The bounds on running and waiting downloads, for the viewer's own transfers and the web view's
// downloads alike, and the free-space floor before either starts.

#include <gtest/gtest.h>

#include <limits>

#include "common/json.hpp"
#include "download_test_support.hpp"
#include "downloads/bridge_scripts.hpp"
#include "downloads/download_limits.hpp"
#include "downloads/download_requests.hpp"
#include "downloads/free_space.hpp"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;
using namespace orvik::downloads;

TEST(DownloadLimits, Admission) {
    struct Case {
        const char* name;
        DownloadLoad load;
        bool can_wait;
        Admission expected;
    };
    const Case cases[] = {
        {"idle host", {0, 0, 0}, true, Admission::run},
        {"last running slot", {kTransfersPerHost - 1, 0, 10}, false, Admission::run},
        {"slots full, a transfer waits", {kTransfersPerHost, 0, 10}, true, Admission::wait},
        {"slots full, the web view's cannot wait", {kTransfersPerHost, 0, 10}, false, Admission::host_busy},
        {"last waiting place", {kTransfersPerHost, kWaitingPerHost - 1, 80}, true, Admission::wait},
        {"waiting queue full", {kTransfersPerHost, kWaitingPerHost, 80}, true, Admission::queue_full},
        {"every host together at the bound", {0, 0, kUnfinishedDownloads}, true, Admission::too_many},
        {"the web view's too", {0, 0, kUnfinishedDownloads}, false, Admission::too_many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(admit(c.load, c.can_wait), c.expected);
    }
    EXPECT_EQ(refusal_text(Admission::host_busy), "此主机同时进行的下载已达 4 个，请等其完成后再试");
    EXPECT_EQ(refusal_text(Admission::queue_full), "此主机排队等待的下载已达 64 个，已拒绝");
    EXPECT_EQ(refusal_text(Admission::too_many), "未完成的下载已达 128 个，已拒绝");
}

class QueueLimits : public ::testing::Test {
protected:
    static constexpr const char* kHostA = "http://127.0.0.1:1";

    // Waiting transfers are cancelled before the held slots go back, so no worker ever starts.
    void TearDown() override {
        for (const std::string& id : waiting_) (void)cancel_download(*queue_, id);
    }

    RequestAnswer webview(const std::string& host, const std::string& name) {
        return on_download_requested(*queue_, sink_, "blob:" + host + "/" + name, "/x/" + name + ".csv",
                                     PageHost{host});
    }
    // An intercepted download; the id of its item.
    std::string fetched(const std::string& host, const std::string& name) {
        const std::size_t before = sink_->scripts().size();
        EXPECT_FALSE(
            on_download_requested(*queue_, sink_, host + "/videos/" + name + ".mp4", {}, PageHost{host})
                .accept);
        const std::string add = sink_->scripts().at(before);
        const auto at = add.find("id:\"") + 4;
        return add.substr(at, add.find('"', at) - at);
    }
    // The failure the page was last told of, or "".
    std::string last_failure() const {
        const std::string last = sink_->scripts().back();
        const auto at = last.find("error:");
        return at == std::string::npos ? "" : last.substr(at + 6, last.rfind('}') - at - 6);
    }

    DownloadsSandbox box_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<TransferQueue> queue_ = std::make_shared<TransferQueue>();
    std::vector<RequestAnswer> held_;
    std::vector<std::string> waiting_;
};

TEST_F(QueueLimits, WebViewDownloadsTakeTheSameSlotsAsTransfers) {
    for (std::size_t i = 0; i < kTransfersPerHost; ++i) {
        held_.push_back(webview(kHostA, "w" + std::to_string(i)));
        ASSERT_TRUE(held_.back().accept);
        ASSERT_TRUE(held_.back().slot);
    }
    // A fifth web view download is refused and holds no name in the Downloads folder.
    const auto files = box_.files();
    const RequestAnswer refused = webview(kHostA, "fifth");
    EXPECT_FALSE(refused.accept);
    EXPECT_EQ(last_failure(), js_string_literal(refusal_text(Admission::host_busy)));
    EXPECT_EQ(box_.files(), files);
    // A transfer waits behind them.
    waiting_.push_back(fetched(kHostA, "v0"));
    EXPECT_EQ(sink_->scripts().back(), scripts::waiting(waiting_.back()));
    // Another host has slots of its own.
    EXPECT_TRUE(webview("http://127.0.0.1:2", "other").accept);
    // A slot given back is free again (the waiting transfer is cancelled first: no worker here).
    ASSERT_TRUE(cancel_download(*queue_, waiting_.back()).ok());
    waiting_.clear();
    held_.pop_back();
    EXPECT_TRUE(webview(kHostA, "again").accept);
}

TEST_F(QueueLimits, WaitingTransfersAndUnfinishedDownloadsAreBounded) {
    for (const std::string host : {"http://127.0.0.1:1", "http://127.0.0.1:2"}) {
        for (std::size_t i = 0; i < kTransfersPerHost; ++i) held_.push_back(webview(host, std::to_string(i)));
    }
    for (std::size_t i = 0; i < kWaitingPerHost; ++i) waiting_.push_back(fetched(kHostA, std::to_string(i)));
    EXPECT_EQ(sink_->scripts().back(), scripts::waiting(waiting_.back()));
    fetched(kHostA, "one-too-many");
    EXPECT_EQ(last_failure(), js_string_literal(refusal_text(Admission::queue_full)));

    // Host 2 fills what is left of the bound on all of them; then even an idle host is refused.
    const std::size_t left = kUnfinishedDownloads - 2 * kTransfersPerHost - kWaitingPerHost;
    for (std::size_t i = 0; i < left; ++i)
        waiting_.push_back(fetched("http://127.0.0.1:2", std::to_string(i)));
    EXPECT_EQ(sink_->scripts().back(), scripts::waiting(waiting_.back()));
    EXPECT_FALSE(webview("http://127.0.0.1:3", "idle").accept);
    EXPECT_EQ(last_failure(), js_string_literal(refusal_text(Admission::too_many)));
    fetched("http://127.0.0.1:3", "idle");
    EXPECT_EQ(last_failure(), js_string_literal(refusal_text(Admission::too_many)));

    // A cancelled waiting transfer makes room.
    ASSERT_TRUE(cancel_download(*queue_, waiting_.back()).ok());
    waiting_.pop_back();
    EXPECT_TRUE(webview("http://127.0.0.1:3", "idle").accept);
}

TEST_F(QueueLimits, NeitherKindStartsBelowTheFreeSpaceFloor) {
    fs::create_directories(box_.downloads());
    const std::uint64_t free = fs::space(box_.downloads()).available;
    const PageHost tight{kHostA, free + (1ULL << 30)};
    const std::string refusal = js_string_literal(below_floor_text(tight.free_space_floor));

    EXPECT_FALSE(
        on_download_requested(*queue_, sink_, "blob:http://127.0.0.1:1/a", "/x/a.csv", tight).accept);
    EXPECT_EQ(last_failure(), refusal);
    EXPECT_FALSE(on_download_requested(*queue_, sink_, "data:text/plain,hi", "/x/b.txt", tight).accept);
    EXPECT_EQ(last_failure(), refusal);
    EXPECT_FALSE(on_download_requested(*queue_, sink_, "http://127.0.0.1:1/videos/c.mp4", {}, tight).accept);
    EXPECT_EQ(last_failure(), refusal);
    EXPECT_TRUE(box_.files().empty());
    EXPECT_FALSE(queue_->registry().running("http://127.0.0.1:1/videos/c.mp4"));

    // A declared size that would cross the floor is refused too.
    const PageHost roomy{kHostA, 0};
    EXPECT_FALSE(
        on_download_requested(*queue_, sink_, "blob:http://127.0.0.1:1/d", "/x/d.bin", roomy, free + 1)
            .accept);
    EXPECT_EQ(last_failure(), js_string_literal(below_floor_text(0)));
    EXPECT_TRUE(
        on_download_requested(*queue_, sink_, "blob:http://127.0.0.1:1/d", "/x/d.bin", roomy, 10).accept);

    // While one is written, falling below the floor stops it.
    EXPECT_TRUE(webview_room_left(box_.downloads() / "d.bin", roomy));
    EXPECT_FALSE(webview_room_left(box_.downloads() / "d.bin", tight));
}

}  // namespace
}  // namespace orvik::test
