// Paths from and to UTF-8 text: names outside ASCII, and outside any ANSI code page, reach the file
// system as written and come back as the same text.

#include "common/path_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

struct Name {
    std::string utf8;
    std::u32string code_points;  // the same name, converted by the library's own char32_t route
};

const Name kNames[] = {
    {"测试文件 报告.txt", U"测试文件 报告.txt"},
    {"Ünïcødé — naïve.pdf", U"Ünïcødé — naïve.pdf"},
    {"显微镜 🔬.png", U"显微镜 🔬.png"},  // outside the Basic Multilingual Plane: a surrogate pair on Windows
    {"plain.txt", U"plain.txt"},
};

TEST(PathText, NamesRoundTripThroughTheFileSystem) {
    test::TempDir dir;
    std::set<std::string> written;
    for (const Name& name : kNames) {
        SCOPED_TRACE(name.utf8);
        const auto path = path_from_utf8(name.utf8);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, fs::path(name.code_points));
        std::ofstream(dir.path() / *path, std::ios::binary) << name.utf8;
        written.insert(name.utf8);
    }
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string text = path_to_utf8(entry.path().filename());
        listed.insert(text);
        EXPECT_EQ(test::read_file(entry.path()), text);
    }
    EXPECT_EQ(listed, written);
}

TEST(PathText, FoldersJoinWithoutChangingTheText) {
    const auto folder = path_from_utf8("下载");
    const auto file = path_from_utf8("报告 (1).pdf");
    ASSERT_TRUE(folder && file);
    const fs::path joined = *folder / *file;
    EXPECT_EQ(path_to_utf8(joined.filename()), "报告 (1).pdf");
    EXPECT_EQ(path_to_utf8(joined.parent_path()), "下载");
}

TEST(PathText, TextThatIsNotUtf8NamesNoPath) {
    for (const std::string bad : {"\xff\xfe.txt", "\xe6\xb5.txt", "\xed\xa0\x80.txt", "\xc0\xaf"}) {
        EXPECT_FALSE(path_from_utf8(bad)) << testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace orvik
