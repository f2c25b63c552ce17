// The Downloads folder, claiming names without overwriting, the webview's own downloads, the
// registry and the folder command.

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "common/path_text.hpp"
#include "download_test_support.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/download_requests.hpp"
#include "downloads/open_download_folder.hpp"
#include "downloads/saved_files.hpp"
#include "platform/download_dir.hpp"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;
using namespace orvik::downloads;

// Runs the saving of downloads against a sandboxed home folder. For the app's own transfers,
// downloads_folder() gives the target, claim_partial_file() takes a partial name and
// finish_partial_file() turns it into a final one; for the webview's, on_download_requested()
// reserves a destination and on_download_finished() reports or releases it. The page's view is
// read from the scripts that the RecordingSink collects, so those checks depend on the order of
// calls. The registry and the folder command are tested without a sandbox.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(DownloadsDir, CreatedOnFirstUse) {
    DownloadsSandbox box;
    ASSERT_FALSE(fs::exists(box.downloads()));
    auto folder = downloads_folder();
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_EQ(*folder, box.downloads());
    EXPECT_TRUE(fs::is_directory(box.downloads()));
}

TEST(SavedFiles, TakenNamesMoveOnAndNothingIsOverwritten) {
    DownloadsSandbox box;
    const fs::path dir = downloads_folder().value();
    write(dir / "report.pdf", "user's own");
    write(dir / "report (1).pdf.part", "someone else's partial");

    // A number is free only if both its final and its partial name are free. Number 0 fails on
    // report.pdf, number 1 on "report (1).pdf.part", so number 2 is claimed.
    auto partial = claim_partial_file(dir, "report.pdf");
    ASSERT_TRUE(partial.ok()) << partial.error().text();
    EXPECT_EQ(partial->path.filename(), "report (2).pdf.part");
    std::fputs("new", partial->file.get());
    // Closes the stream, so the buffered "new" is on disk before the partial file takes its final
    // name.
    partial->file.reset();

    // The final name that matched the claim is now occupied. Finishing has to look for a free name
    // again instead of relying on the number chosen earlier, and moves on to 3.
    write(dir / "report (2).pdf", "appeared meanwhile");
    auto saved = finish_partial_file(*partial);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->filename(), "report (3).pdf");
    EXPECT_EQ(read_file(dir / "report.pdf"), "user's own");
    EXPECT_EQ(read_file(dir / "report (1).pdf.part"), "someone else's partial");
    EXPECT_EQ(read_file(dir / "report (2).pdf"), "appeared meanwhile");
    EXPECT_EQ(read_file(*saved), "new");
    EXPECT_FALSE(fs::exists(partial->path));
}

TEST(SavedFiles, ADanglingSymbolicLinkHoldsItsName) {
    DownloadsSandbox box;
    const fs::path dir = downloads_folder().value();
    std::error_code ec;
    // The link's target does not exist, so a check that follows links, such as fs::exists(), would
    // call the name free. The reservation must treat the link itself as an entry and go on to
    // "notes (1).txt".
    fs::create_symlink(box.home() / "elsewhere", dir / "notes.txt", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here (Wine 8 has none): " << ec.message();
    // Nothing is written through it.
    auto reserved = reserve_new_file(dir, "notes.txt");
    ASSERT_TRUE(reserved.ok());
    EXPECT_EQ(reserved->filename(), "notes (1).txt");
    EXPECT_FALSE(fs::exists(box.home() / "elsewhere"));
}

// The names are UTF-8 from the page or the server; the folder must show them as written.
TEST(SavedFiles, ChineseNamesAreSavedAsWritten) {
    DownloadsSandbox box;
    const fs::path dir = downloads_folder().value();
    auto partial = claim_partial_file(dir, "显微图像 报告.pdf");
    ASSERT_TRUE(partial.ok()) << partial.error().text();
    partial->file.reset();
    auto saved = finish_partial_file(*partial);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    auto again = reserve_new_file(dir, "显微图像 报告.pdf");
    ASSERT_TRUE(again.ok()) << again.error().text();

    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir))
        listed.insert(path_to_utf8(entry.path().filename()));
    // Comparing the whole listing also shows that no ".part" file is left behind and that the
    // second reservation already occupies its name on disk.
    EXPECT_EQ(listed, (std::set<std::string>{"显微图像 报告.pdf", "显微图像 报告 (1).pdf"}));
    EXPECT_EQ(path_to_utf8(saved->filename()), "显微图像 报告.pdf");
}

TEST(SavedFiles, ConcurrentClaimsOfOneNameAllGetTheirOwnFile) {
    DownloadsSandbox box;
    const fs::path dir = downloads_folder().value();
    constexpr int kRacers = 8;
    // The first barrier makes the claims compete with each other, the second makes the final names
    // compete; without them a thread could finish completely before the next one starts.
    std::barrier start(kRacers), finish(kRacers);
    // Sized before the threads start and written at a different index by each, so the vector needs
    // no lock; it is read only after the joins.
    std::vector<fs::path> saved(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
            start.arrive_and_wait();
            auto partial = claim_partial_file(dir, "clip.mp4");
            ASSERT_TRUE(partial.ok());
            std::fputs(std::to_string(i).c_str(), partial->file.get());
            partial->file.reset();
            finish.arrive_and_wait();  // every partial exists before anyone takes a final name
            saved[i] = finish_partial_file(*partial).value();
        });
    }
    for (auto& r : racers) r.join();
    std::set<fs::path> distinct(saved.begin(), saved.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kRacers));
    // Each file must hold just its own thread's number, which would fail if two threads had shared
    // one partial file.
    for (int i = 0; i < kRacers; ++i) EXPECT_EQ(read_file(saved[i]), std::to_string(i));
    // Eight files in total means that no partial file remains beside the saved ones.
    EXPECT_EQ(box.files().size(), static_cast<std::size_t>(kRacers));
}

TEST(WebviewDownload, LandsInDownloadsUnderAUniqueName) {
    DownloadsSandbox box;
    auto sink = std::make_shared<RecordingSink>();
    auto queue = std::make_shared<TransferQueue>();
    // Occupies the plain name, so the webview's download has to move on to "notes (1).txt".
    write(box.downloads() / "notes.txt", "mine");

    // The proposed path points to another folder; only its file name is used, and the answer
    // redirects the download into the Downloads folder.
    const RequestAnswer answer = on_download_requested(*queue, sink, "blob:http://127.0.0.1:8080/9f1c",
                                                       box.home() / "elsewhere" / "notes.txt", {});
    EXPECT_TRUE(answer.accept);
    ASSERT_TRUE(answer.destination.has_value());
    EXPECT_EQ(*answer.destination, box.downloads() / "notes (1).txt");
    EXPECT_TRUE(fs::exists(*answer.destination));  // held until the webview writes it
    // The page first hears the proposed name, "notes.txt"; the unique name follows with the finish
    // report. Only the id's prefix is compared, since the rest changes from one download to the
    // next.
    ASSERT_EQ(sink->scripts().size(), 1u);
    EXPECT_NE(sink->scripts()[0].find("add({id:\"viewer_dl_"), std::string::npos);
    EXPECT_NE(sink->scripts()[0].find("filename:\"notes.txt\", url:\"blob:http://127.0.0.1:8080/9f1c\""),
              std::string::npos);
    EXPECT_EQ(sink->labels()[0], "remote");

    // A second download of the same name while the first is still running gets its own name.
    const RequestAnswer second =
        on_download_requested(*queue, sink, "http://h/notes.txt", "/x/notes.txt", {});
    // Number 1 is skipped because the first answer's file already exists, although nothing has
    // been written to it yet.
    EXPECT_EQ(second.destination, box.downloads() / "notes (2).txt");

    // Stands in for the webview writing its file; these three bytes are the "3 B" in the report.
    write(*answer.destination, "abc");
    on_download_finished(*sink, "blob:http://127.0.0.1:8080/9f1c", answer.destination, true,
                         answer.destination);
    EXPECT_EQ(sink->scripts().back(),
              "window.__orvikDownloads?.updateByUrl(\"blob:http://127.0.0.1:8080/9f1c\", {state:'completed', "
              "progress:100, filename:\"notes (1).txt\", size:\"3 B\", savedPath:" +
                  js_string_literal(path_to_utf8(box.downloads() / "notes (1).txt")) + "});");

    // A failed one gives its held name back.
    on_download_finished(*sink, "http://h/notes.txt", second.destination, false, second.destination);
    EXPECT_FALSE(fs::exists(*second.destination));
    EXPECT_EQ(sink->scripts().back(),
              "window.__orvikDownloads?.updateByUrl(\"http://h/notes.txt\", {state:'failed', "
              "filename:\"notes (2).txt\", error:'下载失败'});");
    // One the viewer stopped says why.
    on_download_finished(*sink, "http://h/notes.txt", second.destination, false, std::nullopt, "已停止");
    // The reported name comes from the destination in the third argument, as the last argument is
    // empty here. A reason passed in replaces the built-in text.
    EXPECT_EQ(sink->scripts().back(),
              "window.__orvikDownloads?.updateByUrl(\"http://h/notes.txt\", {state:'failed', "
              "filename:\"notes (2).txt\", error:\"已停止\"});");
    // With neither a destination nor a reason, the report leaves out the filename field and uses a
    // different default text.
    on_download_finished(*sink, "http://h/notes.txt", std::nullopt, false, std::nullopt);
    EXPECT_EQ(sink->scripts().back(),
              "window.__orvikDownloads?.updateByUrl(\"http://h/notes.txt\", {state:'failed', "
              "error:'下载未完成'});");
    EXPECT_EQ(read_file(box.downloads() / "notes.txt"), "mine");

    // The finish of an intercepted URL is its worker's business.
    const auto before = sink->scripts().size();
    // This URL was never passed to on_download_requested() here, so the silence follows from its
    // "/videos/" path alone and not from any remembered state.
    on_download_finished(*sink, "http://h/videos/1", std::nullopt, false, std::nullopt);
    EXPECT_EQ(sink->scripts().size(), before);
}

TEST(WebviewDownload, ALongURLReachesThePageShortAndStillFindsItsItem) {
    DownloadsSandbox box;
    auto sink = std::make_shared<RecordingSink>();
    auto queue = std::make_shared<TransferQueue>();
    const std::string a = "data:text/csv," + std::string(3 << 20, 'a');
    // Returns the text between `from` and the next double quote. `from` has to occur in the
    // script: find() would otherwise return npos and the start position would wrap around.
    const auto key = [](const std::string& script, const std::string& from) {
        const auto at = script.find(from) + from.size();
        return script.substr(at, script.find('"', at) - at);
    };
    std::vector<std::string> keys;
    // Both URLs share their first 3,145,742 characters (14 of prefix, 3 << 20 letters) and differ
    // only by a final "b". Shortening by cutting off the end would therefore give them the same
    // key.
    for (const std::string& url : {a, a + "b"}) {
        // Traces the length and not the URL, which would put three megabytes into a failure
        // message.
        SCOPED_TRACE(url.size());
        const RequestAnswer answer = on_download_requested(*queue, sink, url, "/x/t.csv", {});
        ASSERT_TRUE(answer.accept);
        const std::string add = sink->scripts().back();
        EXPECT_LT(add.size(), 4096u);
        write(*answer.destination, "t");
        on_download_finished(*sink, url, answer.destination, true, answer.destination);
        const std::string done = sink->scripts().back();
        EXPECT_LT(done.size(), 4096u);
        // The by-URL report names the item the add made, by the same shortened text.
        keys.push_back(key(add, "url:\""));
        EXPECT_EQ(key(done, "updateByUrl(\""), keys.back());
    }
    EXPECT_NE(keys[0], keys[1]);  // two long URLs alike at the start stay apart
}

TEST(Registry, OneRunPerUrlAndCancelByKnownIdOnly) {
    DownloadRegistry registry;
    // The flag is shared between the registry and its holder: cancel() only sets it, as the load
    // below shows, and the entry stays until remove().
    const CancelFlag flag = registry.add("viewer_dl_t_1", "http://h/videos/r");
    ASSERT_TRUE(flag);
    EXPECT_TRUE(registry.running("http://h/videos/r"));
    // The URL decides, not the id: a second run of a URL that is still running gets an empty flag
    // even under a new id.
    EXPECT_FALSE(registry.add("viewer_dl_t_2", "http://h/videos/r"));
    EXPECT_TRUE(registry.cancel("viewer_dl_t_1").ok());
    EXPECT_TRUE(flag->load());
    registry.remove("viewer_dl_t_1");
    EXPECT_FALSE(registry.running("http://h/videos/r"));
    const Status gone = registry.cancel("viewer_dl_t_1");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().text(), "download task not found or already finished");
}

// Relative on every system ("C:a.pdf" is relative to drive C's current folder), or not UTF-8.
TEST(OpenDownloadFolder, RelativeOrUndecodablePathsAreRefusedWithoutStartingAnything) {
    // The last path is absolute on Linux, so there it is the byte 0xFF, which never occurs in
    // UTF-8, that gets it refused.
    for (const char* path :
         {"", "Downloads/a.pdf", "./a.pdf", "C:a.pdf", "\\Users\\a.pdf", "/tmp/\xff.pdf"}) {
        const Status opened = open_download_folder(path);
        ASSERT_FALSE(opened.ok()) << path;
        EXPECT_EQ(opened.error().text(), "下载文件路径无效");
    }
}

}  // namespace
}  // namespace orvik::test
