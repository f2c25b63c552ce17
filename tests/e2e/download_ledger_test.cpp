// The native copy of the downloads panel, fed with the scripts the download code really sends.
#include <gtest/gtest.h>

#include "app/download_ledger.hpp"
#include "downloads/bridge_scripts.hpp"

namespace orvik::app {
namespace {

namespace scripts = downloads::scripts;

// [filename, state, size] of every item, newest first.
std::vector<std::vector<std::string>> rows(const DownloadLedger& ledger) {
    std::vector<std::vector<std::string>> out;
    for (const Json& item : ledger.items()) {
        // A missing key reads as an empty string, so an incomplete item shows up as a differing
        // row in the comparison.
        out.push_back({item.value("filename", ""), item.value("state", ""), item.value("size", "")});
    }
    return out;
}

// Five downloads, each driven to a different state through one ledger, so that a script touching
// the wrong item would show in another row. Both ways of addressing are used: by id, and by URL
// for sample.bin.
TEST(DownloadLedger, FollowsEachKindOfDownloadToItsEnd) {
    DownloadLedger ledger;
    const std::string url = "http://127.0.0.1:8101/videos/a.mp4";
    const std::string page_url = "http://127.0.0.1:8101/sample.bin";
    for (const std::string& script : {
             scripts::add("viewer_dl_1_0", "a.mp4", url),
             scripts::start("viewer_dl_1_0", "a.mp4", 2048),
             scripts::progress("viewer_dl_1_0", 1024, 2048),
             scripts::add("viewer_dl_1_1", "sample.bin", page_url),
             scripts::completed_by_url(page_url, "sample.bin", 10, "/home/u/Downloads/sample.bin"),
             scripts::add("viewer_dl_1_2", "x \"quoted\"\nname.bin", "http://127.0.0.1:8101/file"),
             scripts::failure("viewer_dl_1_2", "下载请求失败：HTTP 404 Not Found"),
             scripts::add("viewer_dl_1_3", "c.bin", "http://127.0.0.1:8101/snapshots/c.bin"),
             scripts::cancelled("viewer_dl_1_3"),
             scripts::add_failed("viewer_dl_1_4", "d.bin", "http://127.0.0.1:8101/zstack/d"),
         }) {
        SCOPED_TRACE(script);
        // The last script, add_failed, has no add before it: it creates the item for viewer_dl_1_4
        // itself, already failed.
        EXPECT_TRUE(ledger.apply(script));
    }
    // Newest first, so the rows run opposite to the scripts: d.bin came last and is items[0],
    // a.mp4 came first and is items[4]. The size column holds a size text, "-" where no size is
    // known, or the cancel label.
    EXPECT_EQ(rows(ledger), (std::vector<std::vector<std::string>>{
                                {"d.bin", "failed", "-"},
                                {"c.bin", "cancelled", "已取消"},
                                {"x \"quoted\"\nname.bin", "failed", "-"},
                                {"sample.bin", "completed", "10 B"},
                                {"a.mp4", "progressing", "1.00 KB / 2.00 KB"},
                            }));
    const Json items = ledger.items();
    EXPECT_EQ(items[2]["error"], "下载请求失败：HTTP 404 Not Found");
    EXPECT_EQ(items[3]["savedPath"], "/home/u/Downloads/sample.bin");
    // 1024 of 2048 bytes is 50 percent; the same numbers give "1.00 KB / 2.00 KB" above.
    EXPECT_EQ(items[4]["progress"], 50);
    EXPECT_EQ(items[4]["totalBytes"], 2048);

    // Completing the oldest item changes it where it stands: it is still items[4] and does not
    // move to the front.
    EXPECT_TRUE(ledger.apply(scripts::completion("viewer_dl_1_0", 2048, 2048, "a.mp4", "/d/a.mp4")));
    EXPECT_EQ(ledger.items()[4]["state"], "completed");
    EXPECT_EQ(ledger.items()[4]["progress"], 100);
}

TEST(DownloadLedger, MergesAsThePageDoes) {
    DownloadLedger ledger;
    const std::string url = "http://127.0.0.1:8101/videos/a.mp4";
    ASSERT_TRUE(ledger.apply(scripts::add("viewer_dl_1_0", "a.mp4", url)));
    // a second add for a running URL keeps the first id
    ASSERT_TRUE(ledger.apply(scripts::add("viewer_dl_1_5", "a.mp4", url)));
    ASSERT_EQ(ledger.items().size(), 1u);
    // apply() returned true for the second add as well: its result says the script was understood,
    // not that the list grew.
    EXPECT_EQ(ledger.items()[0]["id"], "viewer_dl_1_0");
    // an unknown id and a by-URL script without a running item change nothing
    ASSERT_TRUE(ledger.apply(scripts::failure("viewer_dl_9_9", "x")));
    ASSERT_TRUE(ledger.apply(scripts::failed_by_url("http://127.0.0.1:8101/other", "o")));
    EXPECT_EQ(ledger.items()[0]["state"], "progressing");
    // only the first by-URL script touches the item
    ASSERT_TRUE(ledger.apply(scripts::incomplete_by_url(url)));
    ASSERT_TRUE(ledger.apply(scripts::completed_by_url(url, "a.mp4", 5, "/d/a.mp4")));
    EXPECT_EQ(ledger.items()[0]["state"], "failed");
    EXPECT_EQ(ledger.items()[0]["error"], "下载未完成");
    // clear keeps what runs
    ASSERT_TRUE(ledger.apply(scripts::add("viewer_dl_1_6", "b.bin", "http://127.0.0.1:8101/videos/b")));
    // The failed a.mp4 goes and the running b.bin stays. The call is written out by hand here
    // instead of coming from a script builder.
    ASSERT_TRUE(ledger.apply("window.__orvikDownloads?.clear();"));
    EXPECT_EQ(rows(ledger), (std::vector<std::vector<std::string>>{{"b.bin", "progressing", "-"}}));
}

TEST(DownloadLedger, IgnoresAnythingButTheBridgeCalls) {
    DownloadLedger ledger;
    // The scripts fail for different reasons: no call, a foreign call, code after a good call, an
    // unquoted value, a cut-off argument, an unknown method, an update with only an id, and a
    // string without its end.
    for (const char* script : {
             "",
             "alert(1)",
             "window.__orvikDownloads?.add({id:\"a\"}); alert(1);",
             "window.__orvikDownloads?.add({id:a})",
             "window.__orvikDownloads?.add({id:\"a\"",
             "window.__orvikDownloads?.remove(\"a\")",
             "window.__orvikDownloads?.update(\"a\")",
             "window.__orvikDownloads?.add({id:'unterminated})",
         }) {
        SCOPED_TRACE(script);
        EXPECT_FALSE(ledger.apply(script));
    }
    // The third script starts with a well-formed add. Its item must not appear either, so a script
    // is taken as a whole or not at all.
    EXPECT_TRUE(ledger.items().empty());
}

TEST(DownloadLedger, ForgetsTheOldestFinishedItemsButNoRunningOne) {
    DownloadLedger ledger;
    ASSERT_TRUE(ledger.apply(scripts::add("run", "running.bin", "http://127.0.0.1:1/videos/r")));
    // With the running item this makes kMaxItems + 11 adds, so 11 items have to go: done0 to
    // done10. Each is cancelled before the next add, which leaves "run" as the only running item
    // throughout.
    for (std::size_t i = 0; i < DownloadLedger::kMaxItems + 10; ++i) {
        const std::string id = "done" + std::to_string(i);
        ASSERT_TRUE(ledger.apply(scripts::add(id, id, "http://127.0.0.1:1/videos/" + id)));
        ASSERT_TRUE(ledger.apply(scripts::cancelled(id)));
    }
    const Json items = ledger.items();
    ASSERT_EQ(items.size(), DownloadLedger::kMaxItems);
    EXPECT_EQ(items[0]["id"], "done" + std::to_string(DownloadLedger::kMaxItems + 9));
    // "run" is the oldest of them all and would be the first to go by age alone; it is kept
    // because it has not finished.
    EXPECT_EQ(items[items.size() - 1]["id"], "run");
}

TEST(DownloadLedger, KeepsNoNewItemWhileEveryItemStillRuns) {
    DownloadLedger ledger;
    for (std::size_t i = 0; i < DownloadLedger::kMaxItems; ++i) {
        const std::string id = "run" + std::to_string(i);
        ASSERT_TRUE(ledger.apply(scripts::add(id, id, "http://127.0.0.1:1/videos/" + id)));
    }
    // A full ledger with nothing finished has no item to give up, so the add is refused with
    // false, unlike the adds for a known URL, which change nothing and return true.
    EXPECT_FALSE(ledger.apply(scripts::add("late", "late", "http://127.0.0.1:1/videos/late")));
    EXPECT_EQ(ledger.items().size(), DownloadLedger::kMaxItems);
    EXPECT_EQ(ledger.items()[0]["id"], "run" + std::to_string(DownloadLedger::kMaxItems - 1));
    // Updates of the kept ones still apply, and once one has finished a new item takes its place.
    ASSERT_TRUE(ledger.apply(scripts::cancelled("run0")));
    EXPECT_TRUE(ledger.apply(scripts::add("late", "late", "http://127.0.0.1:1/videos/late")));
    EXPECT_EQ(ledger.items()[0]["id"], "late");
    // run0 was the oldest and the only finished item, so it made room for "late" and run1 moved to
    // the end. The size stays at the limit.
    EXPECT_EQ(ledger.items().back()["id"], "run1");
}

}  // namespace
}  // namespace orvik::app
