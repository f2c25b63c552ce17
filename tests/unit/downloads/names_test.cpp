// Which downloads are intercepted and which names they get.

#include <gtest/gtest.h>

#include "downloads/download_requests.hpp"
#include "downloads/file_names.hpp"
#include "downloads/interception.hpp"

namespace orvik::downloads {
namespace {

// Pins down, mostly with tables of input and expected output, how a URL is judged for interception
// and how a file name is derived, cleaned, split and numbered. The steps are tested one by one and
// then joined: plan_download() combines the verdict with a name from the proposed path or the URL,
// and a header name passes through content_disposition_name() and then sanitize_file_name(). url()
// supplies the parsed URL for the interception tests; if parsing fails it records a failure and
// returns an empty value, so later rows still run.
DownloadUrl url(std::string_view text) {
    auto parsed = parse_download_url(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(DownloadUrl{});
}

TEST(Interception, PathRulesOnHttpOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:18080/api/tasks/7/file", true},
        {"https://h/api/tasks/7/file?x=1#f", true},
        {"http://h/api/tasks/7/file/", false},
        {"http://h/api/tasks/7/profile", false},
        {"http://h/downloads/tasks/42.zip", true},
        {"http://h/timelapse/videos/run.mp4", true},
        {"http://h/a/videos/x", true},
        {"http://h/snapshots/s.png", true},
        {"http://h/exp/zstack/stack.tif", true},
        {"http://h/x/overlay-file", true},
        {"http://h/analysis-v1/p/cell-tracking/exports/9/overlay", true},
        {"http://h/analysis-v2/p/cell-tracking/exports/9/overlay", false},
        {"http://h/analysis-v1/p/cell-tracking/exports/9/overlay.png", false},
        {"http://h/Videos/x", false},             // case-sensitive
        {"http://h/page?next=/videos/x", false},  // the query is not the path
        {"http://h/%76ideos/x", false},           // escapes are matched as written
        {"ftp://h/videos/x", false},
        {"HTTP://H/videos/x", true},  // the scheme is compared normalised
        {"blob:http://h/8c1e-videos/", false},
        {"data:text/plain,/videos/x", false},
        {"http://h/report.pdf", false},
    };
    // Only the parsed path counts. "/api/tasks/7/file?x=1#f" matches because query and fragment
    // are left out, while a trailing slash after "file" or the longer segment "profile" does not
    // match.
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_intercepted(url(text)), expected) << text;
    EXPECT_FALSE(parse_download_url("not a url").has_value());
}

TEST(Interception, SerialisedUrl) {
    // Parsing lowers the case of scheme and host and supplies the "/" of an empty path; the
    // explicit port, the %20 escape and the query stay as they were.
    EXPECT_EQ(url("HTTP://Example.COM").text, "http://example.com/");
    EXPECT_EQ(url("http://127.0.0.1:18080/a%20b/file?q=1").text, "http://127.0.0.1:18080/a%20b/file?q=1");
}

TEST(UrlFileName, LastSegmentAsWritten) {
    EXPECT_EQ(url_file_name(url("http://h/a/my%20clip.mp4?x=1")), "my%20clip.mp4");
    EXPECT_EQ(url_file_name(url("http://h/api/tasks/1/file")), "download");
    // An empty last segment has no name to offer, so the fallback "download" is used, as it is for
    // a URL without a path.
    EXPECT_EQ(url_file_name(url("http://h/a/")), "download");
    EXPECT_EQ(url_file_name(url("http://h")), "download");
}

TEST(SanitizeFileName, KeepsNamesInsideTheFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"  report.pdf \u3000", "report.pdf"},
        {"???", "___"},
        {"   ", "download"},
        {"", "download"},
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"/etc/passwd", "_etc_passwd"},
        {"C:\\Windows\\x.dll", "C__Windows_x.dll"},
        {"..", "download"},
        {".", "download"},
        {"report.pdf.", "report.pdf"},
        {"report.pdf . .", "report.pdf"},
        {std::string("a\0b.txt", 7), "a_b.txt"},
        {"line\nbreak\r\t.txt", "line_break__.txt"},
        {"bell\x07\x7f.txt", "bell__.txt"},
        {"c1\xC2\x85\xC2\x9F.txt", "c1__.txt"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"NUL.tar.gz", "_NUL.tar.gz"},
        {"com1.log", "_com1.log"},
        {"LPT9", "_LPT9"},
        {"COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"COM10.txt", "COM10.txt"},
        {"bad\xFF.bin", "bad\xEF\xBF\xBD.bin"},
        {"视频 第1段.mp4", "视频 第1段.mp4"},
        // Leading dots would hide the file; invisible characters would disguise it.
        {".hidden", "hidden"},
        {"...bashrc", "bashrc"},
        {" . .profile", "profile"},
        {"report\u202Efdp.exe", "reportfdp.exe"},
        {"\u202Breport\u202C.pdf", "report.pdf"},
        {"a\u2066b\u2067c\u2068d\u2069.txt", "abcd.txt"},
        {"mark\u200E\u200F\u061C.txt", "mark.txt"},
        {"zero\u200B\u200C\u200D\u2060width.txt", "zerowidth.txt"},
        {"\uFEFFbom.txt", "bom.txt"},
        {"\u200B.hidden", "hidden"},
        {"\u202E\u200B", "download"},
    };
    // A device name is matched without regard to case and only as the whole part before the first
    // dot: "NUL.tar.gz" gets the underscore, "CONSOLE.txt" and "COM10.txt" do not.
    for (const auto& [in, expected] : cases) EXPECT_EQ(sanitize_file_name(in), expected) << in;
}

TEST(SanitizeFileName, LongNamesKeepTheirExtensionAndWholeCharacters) {
    const std::string long_stem(300, 'a');
    const std::string shortened = sanitize_file_name(long_stem + ".tiff");
    // The input has 305 bytes; the cut comes out of the stem, leaving 195 letters plus the 5 bytes
    // of ".tiff".
    EXPECT_EQ(shortened.size(), 200u);
    EXPECT_TRUE(shortened.ends_with("a.tiff"));

    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "视";  // 3 bytes each
    const std::string cut = sanitize_file_name(wide + ".mp4");
    // The limit counts bytes, not characters. With 4 bytes for ".mp4", 196 remain for the stem,
    // which hold 65 whole characters (195 bytes), so the result can be shorter than 200 and an
    // exact size would be the wrong check.
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(cut.ends_with("视.mp4"));
    EXPECT_EQ((cut.size() - 4) % 3, 0u);  // no character cut in half
}

TEST(ContentDispositionName, Forms) {
    // These are raw names, before any cleaning, so "../../etc/passwd" is expected back unchanged.
    // An empty string means that the header gave an empty name, nullopt that it gave none.
    // filename* wins over filename, and when it fails to decode, the plain filename beside it is
    // not used either. A percent sign without two hex digits after it, as in "100%.txt", stays
    // literal.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"attachment; filename=report.pdf", "report.pdf"},
        {"attachment; filename=\"my report.pdf\"", "my report.pdf"},
        {"attachment; filename=\"a;b.pdf\"; size=3", "a;b.pdf"},
        {"attachment; filename=  spaced.pdf  ; x=1", "spaced.pdf"},
        {"attachment; filename=\"unterminated.pdf", "unterminated.pdf"},
        {"attachment; filename=\"\"", ""},
        {"attachment; filename*=UTF-8''%E8%A7%86%E9%A2%91.mp4", "视频.mp4"},
        {"attachment; filename=\"fallback.mp4\"; filename*=UTF-8''%E8%A7%86.mp4", "视.mp4"},
        {"attachment; filename*=UTF-8''%FF%FE.bin; filename=ok.bin", std::nullopt},  // not UTF-8: no name
        {"attachment; filename*=utf-8''lower.bin", std::nullopt},                    // case-sensitive
        {"attachment; FILENAME=upper.bin", std::nullopt},
        {"attachment; filename=\"../../etc/passwd\"", "../../etc/passwd"},
        {"attachment; filename*=UTF-8''..%2F..%2Fevil.sh", "../../evil.sh"},
        {"attachment; filename*=UTF-8''a%0Ab.txt", "a\nb.txt"},
        {"attachment; filename=\"CON.txt\"", "CON.txt"},
        {"attachment; filename=\"caf\xC3\xA9.txt\"", std::nullopt},  // raw non-ASCII in the header
        {"attachment", std::nullopt},
        {"inline; name=x", std::nullopt},
        {"attachment;\tfilename=tab.txt", "tab.txt"},
        {"attachment; filename*=UTF-8''100%.txt", "100%.txt"},
    };
    for (const auto& [header, expected] : cases) {
        EXPECT_EQ(content_disposition_name(header), expected) << header;
    }
    // What finally lands on disk is the sanitised name.
    const std::pair<std::string, std::string> hostile[] = {
        {"attachment; filename=\"../../etc/passwd\"", "_.._etc_passwd"},
        {"attachment; filename*=UTF-8''..%2F..%2Fevil.sh", "_.._evil.sh"},
        {"attachment; filename*=UTF-8''a%0Ab%00.txt", "a_b_.txt"},
        {"attachment; filename=\"CON.txt\"", "_CON.txt"},
        {"attachment; filename*=UTF-8''%2Fabs%2Fpath.txt", "_abs_path.txt"},
        {"attachment; filename=\"..\"", "download"},
    };
    // Cleaning must follow percent decoding: "..%2F..%2Fevil.sh" contains no slash until it is
    // decoded to "../../evil.sh", which then becomes "_.._evil.sh". value() throws if a header
    // yields no name, so such a row cannot pass unnoticed.
    for (const auto& [header, expected] : hostile) {
        EXPECT_EQ(sanitize_file_name(content_disposition_name(header).value()), expected) << header;
    }
}

TEST(NameParts, SplitNumberAndPartialNames) {
    const NameParts report = split_name("report.pdf");
    EXPECT_EQ(numbered_name(report, 0), "report.pdf");
    EXPECT_EQ(numbered_name(report, 1), "report (1).pdf");
    // Only the last extension is split off, so the number lands before ".gz" and not before
    // ".tar.gz".
    EXPECT_EQ(numbered_name(split_name("archive.tar.gz"), 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_name(split_name("README"), 3), "README (3)");
    // A dot at the very start does not begin an extension, and a dot at the very end leaves an
    // empty one that is dropped along with the dot.
    EXPECT_EQ(numbered_name(split_name(".bashrc"), 1), ".bashrc (1)");
    EXPECT_EQ(numbered_name(split_name("a."), 1), "a (1)");
    // Unlike numbered_name(), this result carries no extension.
    EXPECT_EQ(timestamped_name(report, 1700000000123), "report-1700000000123");
    EXPECT_EQ(partial_name("report.pdf"), "report.pdf.part");
    EXPECT_EQ(partial_name("report (1).pdf"), "report (1).pdf.part");
    // A name without an extension gets ".download" before ".part".
    EXPECT_EQ(partial_name("report"), "report.download.part");
}

TEST(PlanDownload, InterceptionAndNames) {
    const DownloadPlan video = plan_download("http://127.0.0.1:18080/timelapse/videos/7", "/tmp/x/run 7.mp4");
    EXPECT_TRUE(video.intercept);
    // Only the last component of the proposed path is used; its folder plays no part in the plan.
    EXPECT_EQ(video.name, "run 7.mp4");
    EXPECT_EQ(video.url, "http://127.0.0.1:18080/timelapse/videos/7");

    // No usable proposed name: the URL names the file; "/file" gives "download".
    EXPECT_EQ(plan_download("http://h/api/tasks/1/file", "").name, "download");
    EXPECT_EQ(plan_download("http://h/api/tasks/1/file", "/tmp/x/  ").name, "download");
    EXPECT_EQ(plan_download("http://h/snapshots/s%201.png", "").name, "s%201.png");
    // The proposed name still counts as usable when cleaning leaves only underscores, so the URL's
    // "1" is not consulted.
    EXPECT_EQ(plan_download("http://h/snapshots/1", "/tmp/???").name, "___");

    const DownloadPlan blob = plan_download("blob:http://h/5b2a", "/home/u/Downloads/notes.txt");
    // A download that is not intercepted still gets a name, because the webview's own download
    // needs one as well.
    EXPECT_FALSE(blob.intercept);
    EXPECT_EQ(blob.name, "notes.txt");
}

TEST(DownloadId, FormatAndSequence) {
    // The declarators are initialised from left to right, so a is made before b. The text after
    // the last underscore is a decimal counter, and the two values differ by exactly one only
    // while nothing else makes an id in between.
    const std::string a = make_download_id(), b = make_download_id();
    EXPECT_TRUE(a.starts_with("viewer_dl_"));
    const auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
    EXPECT_EQ(seq(b), seq(a) + 1);
}

}  // namespace
}  // namespace orvik::downloads
