// The Linux Downloads folder: user-dirs.dirs, else ~/Downloads.
#include <gtest/gtest.h>

#include <fstream>

#include "download_test_support.hpp"
#include "platform/download_dir.hpp"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

// Rewrites one sandboxed user-dirs.dirs again and again and calls user_downloads_dir() after each
// rewrite, so every expectation depends on the latest write(). That helper creates missing parent
// folders first, since an ofstream cannot, and replaces the file's old content.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(DownloadsDir, UserDirsFileThenHomeDownloads) {
    DownloadsSandbox box;
    EXPECT_EQ(platform::user_downloads_dir(), box.home() / "Downloads");

    write(box.config() / "user-dirs.dirs",
          "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
          "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(platform::user_downloads_dir(), box.home() / "Téléchargements");

    // On disk the value holds backslash-quote pairs, so the parser has to unescape them instead of
    // ending the value at the first inner quote.
    write(box.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/data/dl \\\"x\\\"\"\n");
    EXPECT_EQ(platform::user_downloads_dir(), fs::path("/data/dl \"x\""));

    // Relative or malformed values are not trusted; the default stands.
    for (const char* bad : {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", "XDG_DOWNLOAD_DIR=$HOME/x\n",
                            "XDG_DOWNLOAD_DIR=\"$HOMEx\"\n", "XDG_DOWNLOAD_DIR=\"/unterminated\n"}) {
        // Each bad line replaces the whole file, so the /data/dl entry above cannot influence the
        // result.
        write(box.config() / "user-dirs.dirs", bad);
        EXPECT_EQ(platform::user_downloads_dir(), box.home() / "Downloads") << bad;
    }
}

}  // namespace
}  // namespace orvik::test
