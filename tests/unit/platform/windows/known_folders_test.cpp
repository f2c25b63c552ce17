// Known folders found through SHGetKnownFolderPath, with a user folder named in Chinese, and the
// UTF-8 / UTF-16 conversion at the system's calls.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/download_dir.hpp"
#include "platform/file_read.hpp"
#include "platform/windows/wide_text.hpp"
#include "support/temp_dir.hpp"
#include "support/windows/known_folder_redirect.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(WideText, RoundTripsAndReplacesWhatCannotBeConverted) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"Orvik Viewer", L"Orvik Viewer"},
        {"张三的下载", L"\u5f20\u4e09\u7684\u4e0b\u8f7d"},
        {"\xf0\x9f\x94\xac", L"\xd83d\xdd2c"},  // outside the BMP: a surrogate pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(to_wide(c.utf8), c.wide);
        EXPECT_EQ(to_utf8(c.wide), c.utf8);
    }
    EXPECT_EQ(to_wide("a\xff"), L"a\ufffd");
    EXPECT_EQ(to_utf8(std::wstring(L"a\xd800")), "a\xef\xbf\xbd");
}

class KnownFolders : public ::testing::Test {
protected:
    test::TempDir temp;
    // A profile as Windows makes it for a user whose name is Chinese.
    fs::path profile = temp.path() / fs::path(to_wide("用户")) / fs::path(to_wide("张三"));
};

TEST_F(KnownFolders, AppDataFolderUnderAChineseUserFolderIsCreatedAndUsable) {
    const fs::path roaming = profile / "AppData" / "Roaming";
    fs::create_directories(roaming);  // as the system made it with the profile
    test::KnownFolderRedirect redirect(test::kRoamingAppDataValue, roaming);
    auto dir = find_app_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(*dir, roaming / "Orvik Viewer");
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(dir->filename().string(), "Orvik Viewer");
    EXPECT_NE(dir->string().find("张三"), std::string::npos) << "paths reach callers as UTF-8";

    // The folder serves files, named in Chinese too.
    const fs::path file = *dir / fs::path(to_wide("配置.json"));
    ASSERT_TRUE(replace_file_atomically(file, "{}").ok());
    auto read = read_file_if_present(file);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->value_or("absent"), "{}");
}

TEST_F(KnownFolders, DownloadsFolderIsTheKnownFolderEvenWhileItIsMissing) {
    const fs::path downloads = profile / fs::path(to_wide("下载"));
    test::KnownFolderRedirect redirect(test::kDownloadsValue, downloads);
    EXPECT_EQ(user_downloads_dir(), downloads);  // not the profile's: the caller creates this one
    fs::create_directories(downloads);
    EXPECT_EQ(user_downloads_dir(), downloads);
}

}  // namespace
}  // namespace orvik::platform
