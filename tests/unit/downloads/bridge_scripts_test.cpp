// The exact script texts the remote page receives.

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "downloads/bridge_scripts.hpp"

namespace orvik::downloads::scripts {
namespace {

// Compares whole scripts, so a changed property name, order or quote style fails here. The "?."
// makes a script do nothing on a page that has not defined the downloads object.
TEST(BridgeScripts, ExactTexts) {
    EXPECT_EQ(add("viewer_dl_1_0", "a.mp4", "http://127.0.0.1:1/videos/a.mp4"),
              "window.__orvikDownloads?.add({id:\"viewer_dl_1_0\", filename:\"a.mp4\", "
              "url:\"http://127.0.0.1:1/videos/a.mp4\", state:'progressing', progress:0, downloadedBytes:0, "
              "totalBytes:0, size:'-'});");
    EXPECT_EQ(
        add_failed("i", "n", "u"),
        "window.__orvikDownloads?.add({id:\"i\", filename:\"n\", url:\"u\", state:'failed', progress:0, "
        "size:'-', error:'下载任务初始化失败'});");
    // With a known total the size text starts at zero of it: 2048 bytes give "0 B / 2.00 KB".
    EXPECT_EQ(start("i", "n", 2048),
              "window.__orvikDownloads?.update(\"i\", {filename:\"n\", totalBytes:2048, progress:0, "
              "size:\"0 B / 2.00 KB\"});");
    // A total of 0 means the size is unknown, so a dash takes the place of the amounts.
    EXPECT_EQ(
        start("i", "n", 0),
        "window.__orvikDownloads?.update(\"i\", {filename:\"n\", totalBytes:0, progress:0, size:\"-\"});");
    EXPECT_EQ(
        progress("i", 1048576, 4194304),
        "window.__orvikDownloads?.update(\"i\", {downloadedBytes:1048576, totalBytes:4194304, progress:25, "
        "size:\"1.00 MB / 4.00 MB\"});");
    // Without a total there is no percentage to work out; the size shows just what has arrived,
    // 1500 / 1024 = 1.46 KB.
    EXPECT_EQ(progress("i", 1500, 0),
              "window.__orvikDownloads?.update(\"i\", {downloadedBytes:1500, totalBytes:0, progress:0, "
              "size:\"1.46 KB\"});");
    // The shown name and the saved path are separate arguments, so a file stored as "r (1).pdf"
    // can still be listed as "r.pdf".
    EXPECT_EQ(
        completion("i", 10, 10, "r.pdf", "/home/u/Downloads/r (1).pdf"),
        "window.__orvikDownloads?.update(\"i\", {state:'completed', progress:100, downloadedBytes:10, "
        "totalBytes:10, filename:\"r.pdf\", size:\"10 B\", savedPath:\"/home/u/Downloads/r (1).pdf\"});");
    EXPECT_EQ(cancelled("i"), "window.__orvikDownloads?.update(\"i\", {state:'cancelled', size:'已取消'});");
    EXPECT_EQ(failure("i", "下载请求失败：HTTP 404 Not Found"),
              "window.__orvikDownloads?.update(\"i\", {state:'failed', error:\"下载请求失败：HTTP 404 Not "
              "Found\"});");
    // These variants find the item by its URL through updateByUrl, for callers that hold no item
    // id.
    EXPECT_EQ(
        completed_by_url("u", "n.txt", 3, "/d/n.txt"),
        "window.__orvikDownloads?.updateByUrl(\"u\", {state:'completed', progress:100, filename:\"n.txt\", "
        "size:\"3 B\", savedPath:\"/d/n.txt\"});");
    EXPECT_EQ(failed_by_url("u", "n.txt"),
              "window.__orvikDownloads?.updateByUrl(\"u\", {state:'failed', filename:\"n.txt\", "
              "error:'下载失败'});");
    EXPECT_EQ(incomplete_by_url("u"),
              "window.__orvikDownloads?.updateByUrl(\"u\", {state:'failed', error:'下载未完成'});");
}

TEST(BridgeScripts, TextArgumentsAreJsonLiterals) {
    EXPECT_EQ(js_string_literal("a\"b\\c\nd\te\x01\x1f/é"), "\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f/é\"");
    EXPECT_EQ(js_string_literal("C:\\Users\\u\\Downloads\\a.pdf"),
              "\"C:\\\\Users\\\\u\\\\Downloads\\\\a.pdf\"");
    EXPECT_EQ(js_string_literal("</script>'"), "\"</script>'\"");
    // Invalid UTF-8 yields an empty literal, which leaves the surrounding script well formed.
    EXPECT_EQ(js_string_literal("bad\xff"), "\"\"");
}

// A zero total gives 0 instead of a division by zero, and fractions are dropped: 999 of 1000 is
// 99.9, shown as 99.
TEST(BridgeScripts, ProgressPercent) {
    EXPECT_EQ(progress_percent(0, 0), 0u);
    EXPECT_EQ(progress_percent(5, 0), 0u);
    EXPECT_EQ(progress_percent(1, 3), 33u);
    EXPECT_EQ(progress_percent(999, 1000), 99u);
    EXPECT_EQ(progress_percent(1000, 1000), 99u);  // 100 only in the completion script
    // More bytes than announced would give 200, so the value is capped.
    EXPECT_EQ(progress_percent(2000, 1000), 99u);
}

}  // namespace
}  // namespace orvik::downloads::scripts
