// Intercepted downloads fetched through a real tunnel: viewer proxy in this process, orvik-host as a
// child in front of nginx (or of a scripted gateway for misbehaving answers).

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async_sync.hpp"
#include "common/json.hpp"
#include "common/task.hpp"
#include "common/text.hpp"
#include "downloads/bridge_scripts.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/download_requests.hpp"
#include "downloads/http_fetch.hpp"
#include "downloads/transfer.hpp"
#include "integration/tunnel/tunnel_fixture.hpp"
#include "scripted_gateway.hpp"
#include "support/file_hash.hpp"
#include "tunnel/local_proxy.hpp"
#include "unit/downloads/download_test_support.hpp"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;
using namespace orvik::downloads;

// Fills one 1 MiB block with random bytes and writes it again and again, stamping the block number
// into its first two bytes. That keeps a gigabyte source quick to make, while a block lost,
// repeated or swapped on the way still changes the file's hash.
void write_random_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<unsigned char> block(1 << 20);
    randombytes_buf(block.data(), block.size());
    for (std::uint64_t written = 0, i = 0; written < size; written += block.size(), ++i) {
        block[0] = static_cast<unsigned char>(i);  // no two blocks alike
        block[1] = static_cast<unsigned char>(i >> 8);
        // The last write is cut to what remains: 1,000,000,000 bytes take 953 whole blocks and a
        // final piece of 707,072 bytes, and a size of 5000 takes a single short write.
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    }
}

// Takes the text between id:" and the next quote, so add({id:"d7", ... gives d7. The script must
// contain id:"; click() checks that it got an add script before calling this.
std::string id_of(const std::string& add_script) {
    const auto at = add_script.find("id:\"") + 4;
    return add_script.substr(at, add_script.find('"', at) - at);
}

// Puts a viewer proxy in this process on top of the tunnel from TunnelFixture. A test clicks a
// link through the proxy's address, the queue fetches it, and everything the page would be told is
// recorded as scripts in sink_, which the tests wait on and compare.
class DownloadsTest : public TunnelFixture {
protected:
    explicit DownloadsTest(HostOptions options = {}) : TunnelFixture(std::move(options)) {}

    // The base must be set up first: the listener runs on its runtime and uses its link and
    // endpoint.
    void SetUp() override {
        TunnelFixture::SetUp();
        auto proxy = tunnel::bind_local_proxy(runtime_.executor(), free_tcp_port());
        ASSERT_TRUE(proxy.ok()) << proxy.error().text();
        // Read here because the proxy is moved into the listener below, and url() needs the port
        // for the whole test.
        port_ = proxy->port;
        stop_ = std::make_shared<StopSignal>(runtime_.executor());
        listener_ =
            TaskHandle::spawn(runtime_.executor(),
                              tunnel::run_proxy_listener(std::move(proxy).value(), link_, endpoint_, stop_));
    }
    // Stops the listener before the base takes down what it runs on. When SetUp ends early at its
    // assertion, stop_ is still null and gtest calls TearDown all the same, hence the check.
    void TearDown() override {
        if (stop_) stop_->trigger();
        TunnelFixture::TearDown();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    PageHost host() const { return {url("")}; }

    // What the hook does for a link clicked in the remote page; returns the id from the add script.
    std::string click(const std::string& path, const fs::path& proposed = {}) {
        // The search for the add script starts after those already recorded. Otherwise a second
        // click on the same path would find the first click's script and return the wrong id.
        const std::size_t before = sink_->scripts().size();
        const RequestAnswer answer = on_download_requested(*queue_, sink_, url(path), proposed, host());
        // Not accepted means the web view does not download by itself; the queue has taken the
        // link over and reports through sink_.
        EXPECT_FALSE(answer.accept);
        const std::string add =
            sink_->wait_for({"add({", "url:\"" + url(path) + "\""}, std::chrono::seconds(5), before);
        EXPECT_FALSE(add.empty()) << path;
        return id_of(add);
    }

    // The script that ended the download: completion, failure or cancelled.
    std::string wait_end(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
        // Matches only an update for this id whose first field is state. Running transfers send
        // updates that open with downloadedBytes: or filename:, so these do not end the wait.
        const std::string key = "update(\"" + id + "\", {state:'";
        return sink_->wait_for({key}, limit);
    }

    DownloadsSandbox box_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    // New for each test, so every test begins with all slots free and no download registered.
    std::shared_ptr<TransferQueue> queue_ = std::make_shared<TransferQueue>();
    std::uint16_t port_ = 0;
    std::shared_ptr<StopSignal> stop_;
    TaskHandle listener_;
};

TEST_F(DownloadsTest, BigDownloadArrivesByteExactWithProgress) {
    // The size can be set from the environment, for a quicker or a heavier run; without it the
    // file is a billion bytes.
    const char* override_size = std::getenv("ORVIK_BIG_TRANSFER_BYTES");
    const std::uint64_t size = override_size ? std::stoull(override_size) : 1'000'000'000;
    const fs::path source = host_.nginx().docroot() / "timelapse" / "videos" / "run-7.mp4";
    write_random_file(source, size);
    // Hashed before the transfer because the source is deleted before the saved copy is checked.
    const std::string expected = sha256_hex_of_file(source);

    // The proposed name differs from the one in the link, and its folder does not exist for the
    // test: only the last part, run 7.mp4, may be used, inside the downloads folder.
    const std::string id = click("/timelapse/videos/run-7.mp4", "/proposed/by/webview/run 7.mp4");
    const std::string end = wait_end(id, std::chrono::seconds(900));
    ASSERT_NE(end.find("state:'completed'"), std::string::npos) << end;
    // No longer needed once the transfer is complete; this gives its disk space back before the
    // copy is read.
    fs::remove(source);

    const fs::path saved = box_.downloads() / "run 7.mp4";
    // The path is compared in its quoted script form, so any escaping matches what the page
    // receives.
    EXPECT_NE(end.find("savedPath:" + js_string_literal(saved.string())), std::string::npos) << end;
    EXPECT_NE(end.find("downloadedBytes:" + std::to_string(size) + ", totalBytes:" + std::to_string(size)),
              std::string::npos);
    // A single entry also shows that no .part file was left beside the result.
    EXPECT_EQ(box_.files(), std::vector<std::string>{"run 7.mp4"});
    EXPECT_EQ(fs::file_size(saved), size);
    EXPECT_EQ(sha256_hex_of_file(saved), expected);

    // add, start, progress..., one last progress, completion.
    const auto all = sink_->scripts();
    // Guards the indexing below: add, start, last progress and completion are the least a finished
    // download sends.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[1], scripts::start(id, "run 7.mp4", size));
    EXPECT_EQ(all[all.size() - 2], scripts::progress(id, size, size));
    // Checks what lies between start and the last two scripts. With ten scripts that is indexes 2
    // to 7; with four the loop does not run. Adding 2 to i avoids subtracting from an unsigned
    // size.
    for (std::size_t i = 2; i + 2 < all.size(); ++i) {
        EXPECT_TRUE(all[i].starts_with("window.__orvikDownloads?.update(\"" + id + "\", {downloadedBytes:"));
    }
}

TEST_F(DownloadsTest, SameNameTwiceIsNumberedAndTheUsersFileStays) {
    write_random_file(host_.nginx().docroot() / "snapshots" / "r.png", 5000);
    fs::create_directories(box_.downloads());
    write_file(box_.downloads() / "r.png", "the user's own r.png");

    // The user's r.png already holds the plain name, so numbering begins at (1) for the first
    // download and moves to (2) for the second.
    for (const char* expected : {"r (1).png", "r (2).png"}) {
        // Each download is waited for before the next click, since a click on a link that is still
        // being fetched is ignored.
        const std::string end = wait_end(click("/snapshots/r.png"));
        EXPECT_NE(end.find("filename:\"r.png\""), std::string::npos) << end;  // the page keeps the name
        EXPECT_NE(end.find("savedPath:" + js_string_literal((box_.downloads() / expected).string())),
                  std::string::npos)
            << end;
    }
    EXPECT_EQ(read_file(box_.downloads() / "r.png"), "the user's own r.png");
    EXPECT_EQ(box_.files(), (std::vector<std::string>{"r (1).png", "r (2).png", "r.png"}));
}

TEST_F(DownloadsTest, NotFoundFailsWithItsStatusAndLeavesNothing) {
    const std::string id = click("/zstack/missing.tif");
    // The whole script is compared, so the status has to reach the page in the message itself.
    EXPECT_EQ(wait_end(id), scripts::failure(id, "下载请求失败：HTTP 404 Not Found"));
    EXPECT_TRUE(box_.files().empty());
}

TEST_F(DownloadsTest, AWebViewDownloadHoldsItsSlotUntilItEndsThenAWaitingTransferRuns) {
    write_random_file(host_.nginx().docroot() / "snapshots" / "s.png", 5000);
    // An accepted answer keeps its slot for as long as it exists, so the answers are stored here
    // to fill the host; destroying one frees a slot.
    std::vector<RequestAnswer> held;
    for (std::size_t i = 0; i < kTransfersPerHost; ++i) {
        // A blob: address belongs to the page, so the proxy cannot fetch it. The web view is told
        // to go ahead, and its download still counts against the host's limit.
        held.push_back(on_download_requested(*queue_, sink_, "blob:" + url("/") + std::to_string(i),
                                             "/x/page.csv", host()));
        ASSERT_TRUE(held.back().accept);
    }
    const std::string id = click("/snapshots/s.png");
    // All slots are taken, so the click is queued and the page is told it is waiting.
    EXPECT_FALSE(sink_->wait_for({scripts::waiting(id)}, std::chrono::seconds(5)).empty());
    held.pop_back();  // one of the page's own downloads has finished
    EXPECT_NE(wait_end(id).find("state:'completed'"), std::string::npos);
    EXPECT_EQ(read_file(box_.downloads() / "s.png").size(), 5000u);
}

// The host in front of the scripted gateway instead of nginx.
struct GatewayHolder {
    ScriptedGateway gateway_;
};

// GatewayHolder comes first among the bases so that gateway_ exists when the DownloadsTest
// constructor is given its address. As a plain member of this class it would be built too late. It
// is also destroyed after the fixture that uses it.
class MisbehavingGatewayTest : protected GatewayHolder, public DownloadsTest {
protected:
    MisbehavingGatewayTest() : DownloadsTest(HostOptions{.gateway = gateway_.address(), .extra_args = {}}) {}
};

TEST_F(MisbehavingGatewayTest, ShortBodyFailsAndLeavesNothing) {
    gateway_.on("/videos/short.bin", [this](int fd) {
        // Declares 1000 bytes, sends 500 and returns, so the body ends halfway.
        gateway_.send_all(fd, response_head("200 OK", "Content-Length: 1000\r\n") + std::string(500, 'x'));
    });
    const std::string id = click("/videos/short.bin");
    EXPECT_EQ(wait_end(id), scripts::failure(id, "下载大小不匹配：已读取 500 字节，响应声明 1000 字节"));
    EXPECT_TRUE(box_.files().empty());
}

TEST_F(MisbehavingGatewayTest, WithoutContentLengthTheEndOfTheBodyEndsTheDownload) {
    gateway_.on("/snapshots/open.png", [this](int fd) {
        gateway_.send_all(fd, response_head("200 OK", "") + std::string(3000, 'p'));  // closed, not counted
    });
    const std::string id = click("/snapshots/open.png");
    const std::string path = (box_.downloads() / "open.png").string();
    // The total stays 0 in both the start and the completion script when the response declares no
    // size; only the 3000 bytes read are reported.
    EXPECT_EQ(wait_end(id), scripts::completion(id, 3000, 0, "open.png", path));
    // Scripts stay recorded, so the start script can still be found after the download has ended.
    EXPECT_NE(sink_->wait_for({scripts::start(id, "open.png", 0)}, std::chrono::seconds(1)), "");
    EXPECT_EQ(read_file(path), std::string(3000, 'p'));
}

TEST_F(MisbehavingGatewayTest, CancelMidTransferRemovesThePartialFileAndASecondClickIsIgnored) {
    gateway_.on("/videos/endless.bin", [this](int fd) {
        // No declared size: one far beyond the free disk space would be refused before the body.
        if (!gateway_.send_all(fd, response_head("200 OK", ""))) return;
        const std::string piece(64 * 1024, 'z');
        // send_all fails once the other side has gone, which is what ends this handler after the
        // cancel.
        while (gateway_.send_all(fd, piece))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing
    });
    const std::string id = click("/videos/endless.bin");
    // Waits for the first progress so that the cancel hits a transfer with data already on disk.
    ASSERT_FALSE(sink_->wait_for({"update(\"" + id + "\", {downloadedBytes:"}).empty());
    // While it runs, the data sits under the .part name; the final name appears only at the end.
    EXPECT_EQ(box_.files(), std::vector<std::string>{"endless.bin.part"});

    // The same link again while it runs: no new item, no second request.
    const auto before = sink_->scripts().size();
    // Called directly because click() would wait for an add script, which must not come here.
    EXPECT_FALSE(on_download_requested(*queue_, sink_, url("/videos/endless.bin"), {}, host()).accept);
    // Progress of the running download keeps arriving meanwhile, so only add scripts count as a
    // mistake.
    for (std::size_t i = before; i < sink_->scripts().size(); ++i) {
        EXPECT_FALSE(sink_->scripts()[i].starts_with("window.__orvikDownloads?.add(")) << sink_->scripts()[i];
    }

    ASSERT_TRUE(queue_->registry().cancel(id).ok());
    EXPECT_EQ(wait_end(id), scripts::cancelled(id));
    EXPECT_TRUE(box_.files().empty());
}

TEST_F(MisbehavingGatewayTest, TwoDownloadsOfOneNameFinishingTogetherBothSurvive) {
    constexpr std::size_t kSize = 3 * 1024 * 1024;
    for (const char c : {'a', 'b'}) {
        // Sends all but the last byte and then holds at the gate, so both transfers stand one byte
        // from the end and can be released together.
        gateway_.on(std::string("/videos/") + c + "/clip.mp4", [this, c](int fd) {
            const std::string body(kSize, c);
            if (!gateway_.send_all(
                    fd, response_head("200 OK", "Content-Length: " + std::to_string(kSize) + "\r\n") +
                            body.substr(0, kSize - 1)))
                return;
            if (gateway_.wait_at_gate()) gateway_.send_all(fd, body.substr(kSize - 1));
        });
    }
    const std::string a = click("/videos/a/clip.mp4"), b = click("/videos/b/clip.mp4");
    ASSERT_TRUE(gateway_.wait_for_gate_arrivals(2, std::chrono::seconds(60)));
    // Both downloads must have announced their name before the user's file appears. The choice of
    // a free name therefore has to hold at the moment of finishing, not just at the start.
    ASSERT_FALSE(sink_->wait_for({"update(\"" + a + "\", {filename:"}).empty());
    ASSERT_FALSE(sink_->wait_for({"update(\"" + b + "\", {filename:"}).empty());
    // Meanwhile the user saves a clip.mp4 of their own.
    write_file(box_.downloads() / "clip.mp4", "user");
    gateway_.open_gate();

    ASSERT_NE(wait_end(a).find("state:'completed'"), std::string::npos);
    ASSERT_NE(wait_end(b).find("state:'completed'"), std::string::npos);
    EXPECT_EQ(box_.files(), (std::vector<std::string>{"clip (1).mp4", "clip (2).mp4", "clip.mp4"}));
    EXPECT_EQ(read_file(box_.downloads() / "clip.mp4"), "user");
    const std::string one = read_file(box_.downloads() / "clip (1).mp4");
    const std::string two = read_file(box_.downloads() / "clip (2).mp4");
    ASSERT_EQ(one.size(), kSize);
    ASSERT_EQ(two.size(), kSize);
    // Which download gets (1) depends on timing, so the test only asks that the two differ. The
    // next two checks then show that each file holds one letter throughout, with no mixing of the
    // two bodies.
    EXPECT_NE(one[0], two[0]);
    EXPECT_EQ(one, std::string(kSize, one[0]));
    EXPECT_EQ(two, std::string(kSize, two[0]));
}

TEST_F(MisbehavingGatewayTest, WithoutAGivenNameTheResponseNamesTheFileSafely) {
    // The first name is percent-encoded UTF-8 and must be decoded. The second tries to climb out
    // of the folder: the slashes become underscores and the result does not begin with a dot, so
    // it stays a plain file name.
    const std::pair<const char*, const char*> cases[] = {
        {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf", "报告.pdf"},
        {"attachment; filename=\"../../outside.sh\"", "_.._outside.sh"},
    };
    int n = 0;
    for (const auto& [header, expected] : cases) {
        const std::string path = "/api/tasks/" + std::to_string(++n) + "/file";
        gateway_.on(path, [this, header = std::string(header)](int fd) {
            gateway_.send_all(
                fd, response_head("200 OK", "Content-Length: 4\r\nContent-Disposition: " + header + "\r\n") +
                        "data");
        });
        // Runs the transfer directly, without the queue, because the empty third field is the
        // point: with no given name, the Content-Disposition header decides.
        TransferJob job{sink_,
                        url(path),
                        "",
                        "viewer_dl_test_" + std::to_string(n),
                        std::make_shared<std::atomic<bool>>(false),
                        url("")};
        auto saved = run_transfer(job).saved;
        ASSERT_TRUE(saved.ok()) << saved.error().text();
        EXPECT_EQ(*saved, box_.downloads() / expected);
        EXPECT_EQ(read_file(*saved), "data");
    }
    EXPECT_EQ(box_.files(), (std::vector<std::string>{"_.._outside.sh", "报告.pdf"}));
}

// A second loopback server that counts who connects: a redirect must not lead the fetch there.
class CountingListener {
public:
    CountingListener() {
        acceptor_.open(boost::asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port, which port() then reads back.
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // Without this, accepted() would hang in accept as soon as no connection is waiting.
        acceptor_.non_blocking(true);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Connections that arrived so far (the fetch has ended by the time this is asked).
    int accepted() {
        // Takes connections off the backlog until accept reports an error, normally that none is
        // left. Each call therefore counts only those that came since the previous one, and each
        // socket closes at the end of its pass.
        int n = 0;
        boost::system::error_code ec;
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return n;
            ++n;
        }
    }

private:
    // Declared before the acceptor, which is built from it. It is never run, as accept is called
    // synchronously.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
};

TEST_F(MisbehavingGatewayTest, RedirectsAreFollowedOnlyWithinTheHostsProxy) {
    CountingListener elsewhere;
    const std::string off = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/videos/x.mp4";
    gateway_.on("/videos/away.mp4", [this, off](int fd) {
        gateway_.send_all(fd, response_head("302 Found", "Location: " + off + "\r\nContent-Length: 0\r\n"));
    });
    const std::string id = click("/videos/away.mp4");
    EXPECT_EQ(wait_end(id), scripts::failure(id, kRedirectOffOriginText));
    // The refusal has to come before any connection: a fetch that connected and then gave up would
    // be counted here.
    EXPECT_EQ(elsewhere.accepted(), 0);
    EXPECT_TRUE(box_.files().empty());
    EXPECT_EQ(log_count("download_refused reason=redirect_off_origin"), 1u);

    // Within the proxy's own origin a redirect still works.
    gateway_.on("/videos/moved.mp4", [this](int fd) {
        gateway_.send_all(fd,
                          response_head("302 Found", "Location: /videos/here.mp4\r\nContent-Length: 0\r\n"));
    });
    gateway_.on("/videos/here.mp4", [this](int fd) {
        gateway_.send_all(fd, response_head("200 OK", "Content-Length: 4\r\n") + "here");
    });
    const std::string moved = click("/videos/moved.mp4");
    EXPECT_NE(wait_end(moved).find("state:'completed'"), std::string::npos);
    // The file is named after the link that was clicked, moved.mp4, not after the redirect's
    // target.
    EXPECT_EQ(read_file(box_.downloads() / "moved.mp4"), "here");
}

TEST_F(MisbehavingGatewayTest, ALinkOffEveryProxyIsRefusedWithoutARequest) {
    CountingListener elsewhere;
    const std::string link = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/videos/lan.mp4";
    const std::size_t before = sink_->scripts().size();
    EXPECT_FALSE(on_download_requested(*queue_, sink_, link, {}, host()).accept);
    // No id is known here because click() is not used, so the test waits for any failure recorded
    // after the request.
    const std::string failed = sink_->wait_for({"state:'failed'"}, std::chrono::seconds(5), before);
    EXPECT_NE(failed.find(js_string_literal("此下载地址不属于已连接主机，已拒绝")), std::string::npos)
        << failed;
    EXPECT_EQ(elsewhere.accepted(), 0);
    EXPECT_EQ(log_count("download_refused reason=foreign_origin"), 1u);
}

TEST_F(MisbehavingGatewayTest, AnEndlessBodyStopsAtTheFreeSpaceFloorAndLeavesNothing) {
    gateway_.on("/videos/endless-unsized.bin", [this](int fd) {
        if (!gateway_.send_all(fd, response_head("200 OK", ""))) return;
        const std::string piece(256 * 1024, 'e');
        while (gateway_.send_all(fd, piece)) {
        }
    });
    fs::create_directories(box_.downloads());
    // A floor 32 MiB under today's free space: the body is stopped after about that much.
    const std::uint64_t floor = fs::space(box_.downloads()).available - (32ULL << 20);
    // The last field sets the floor for this job alone; jobs that leave it out, such as the one
    // made by the click below, use the default.
    TransferJob job{sink_,
                    url("/videos/endless-unsized.bin"),
                    "",
                    "viewer_dl_floor",
                    std::make_shared<std::atomic<bool>>(false),
                    url(""),
                    floor};
    auto saved = run_transfer(job).saved;
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), "下载已停止：下载文件夹的剩余空间将低于 " + size_text(floor));
    EXPECT_TRUE(box_.files().empty());

    // A declared size that would cross the floor is refused before anything is written.
    gateway_.on("/videos/huge.bin", [this](int fd) {
        // Only the header is sent: the declared 100 TB must be enough for the refusal, with no
        // body to read.
        gateway_.send_all(fd, response_head("200 OK", "Content-Length: 100000000000000\r\n"));
    });
    const std::string id = click("/videos/huge.bin");
    // This one went through the queue with the default floor, which the message shows as 1.00 GB.
    EXPECT_EQ(wait_end(id), scripts::failure(id, "下载已停止：下载文件夹的剩余空间将低于 1.00 GB"));
    EXPECT_TRUE(box_.files().empty());
}

TEST_F(MisbehavingGatewayTest, AtMostFourRunPerHostTheFifthWaitsAndCancelsAtOnce) {
    // Counts requests that really reach the gateway; atomic because the handlers raise it while
    // the test reads it.
    std::atomic<int> requests{0};
    for (int i = 1; i <= 6; ++i) {
        gateway_.on("/videos/slow-" + std::to_string(i) + ".bin", [this, &requests](int fd) {
            ++requests;
            if (!gateway_.send_all(fd, response_head("200 OK", ""))) return;
            const std::string piece(16 * 1024, 's');
            while (gateway_.send_all(fd, piece))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing
        });
    }
    std::vector<std::string> ids;
    for (int i = 1; i <= 6; ++i) ids.push_back(click("/videos/slow-" + std::to_string(i) + ".bin"));
    for (int i = 0; i < 4; ++i)
        ASSERT_FALSE(sink_->wait_for({"update(\"" + ids[i] + "\", {downloadedBytes:"}).empty());
    for (int i = 4; i < 6; ++i)
        EXPECT_FALSE(sink_->wait_for({scripts::waiting(ids[i])}, std::chrono::seconds(5)).empty());
    // The two waiting downloads have sent nothing: they hold no connection while they queue.
    EXPECT_EQ(requests.load(), 4);

    // A waiting one is cancelled at once, without a request.
    ASSERT_TRUE(cancel_download(*queue_, ids[5]).ok());
    EXPECT_EQ(wait_end(ids[5], std::chrono::seconds(5)), scripts::cancelled(ids[5]));
    // When a running one ends, the next waiting one takes its place.
    ASSERT_TRUE(cancel_download(*queue_, ids[0]).ok());
    EXPECT_EQ(wait_end(ids[0]), scripts::cancelled(ids[0]));
    // ids[5] has left the queue, so the freed slot goes to ids[4].
    ASSERT_FALSE(sink_->wait_for({"update(\"" + ids[4] + "\", {downloadedBytes:"}).empty());
    // Four at first plus ids[4]; the cancelled ids[5] never asked for anything.
    EXPECT_EQ(requests.load(), 5);
    // Cancels those still running, ids[1] to ids[4]; their bodies have no end, so nothing else
    // would finish them.
    for (int i = 1; i < 5; ++i) {
        ASSERT_TRUE(cancel_download(*queue_, ids[i]).ok());
        EXPECT_EQ(wait_end(ids[i]), scripts::cancelled(ids[i]));
    }
    EXPECT_TRUE(box_.files().empty());
}

}  // namespace
}  // namespace orvik::test
