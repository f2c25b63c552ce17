// Showing a saved file: the file manager's D-Bus interface first, the folder's default handler
// second, each started with an argument vector. Fake programs on PATH report what they were given.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "downloads/open_download_folder.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

class FakeProgram {
public:
    // A program on `dir` that writes its arguments, one a line, into a FIFO and exits with `code`.
    FakeProgram(const fs::path& dir, const std::string& name, int code) : fifo_(dir / (name + ".fifo")) {
        ::mkfifo(fifo_.c_str(), 0600);
        const fs::path program = dir / name;
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo_.string() + "'\nexit " +
                                std::to_string(code) + "\n");
        fs::permissions(program, fs::perms::owner_all);
        reader_ = std::async(std::launch::async, [fifo = fifo_] {
            const int fd = ::open(fifo.c_str(), O_RDONLY);  // returns once the program opens it
            std::string text;
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            return text;
        });
    }
    ~FakeProgram() {
        if (reader_.valid() && reader_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY);  // never called: release the reader
            ::close(fd);
        }
    }
    // The arguments it got, or nullopt when it did not run within the limit.
    std::optional<std::string> arguments(std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (reader_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return reader_.get();
    }
    bool ran_by_now() { return reader_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    fs::path fifo_;
    std::future<std::string> reader_;
};

class OpenFolderTest : public ::testing::Test {
protected:
    TempDir bin_, files_;
    ScopedEnv path_{"PATH", bin_.path().string()};
};

TEST_F(OpenFolderTest, AsksTheFileManagerToSelectTheFileThenFallsBackToTheFolder) {
    FakeProgram gdbus(bin_.path(), "gdbus", 1);  // no file manager on the bus
    FakeProgram opener(bin_.path(), "xdg-open", 0);
    const fs::path file = files_.path() / "a b'c],.mp4";

    ASSERT_TRUE(downloads::open_download_folder(file.string()).ok());
    const auto call = gdbus.arguments();
    ASSERT_TRUE(call.has_value());
    EXPECT_NE(call->find("--dest\norg.freedesktop.FileManager1\n"), std::string::npos) << *call;
    EXPECT_NE(call->find("--method\norg.freedesktop.FileManager1.ShowItems\n"), std::string::npos);
    EXPECT_NE(call->find("\n['file://" + files_.path().string() + "/a%20b%27c%5D%2C.mp4']\n''\n"),
              std::string::npos)
        << *call;
    EXPECT_EQ(opener.arguments(), files_.path().string() + "\n");
}

TEST_F(OpenFolderTest, WithoutGdbusTheFolderOpensAtOnceAndOnlyAFolderIsEverOpened) {
    FakeProgram opener(bin_.path(), "xdg-open", 0);
    ASSERT_TRUE(downloads::open_download_folder((files_.path() / "gone.bin").string()).ok());
    EXPECT_EQ(opener.arguments(), files_.path().string() + "\n");

    // A "folder" that is a file would be opened (or run) by its handler: refused instead.
    write_file(files_.path() / "run.sh", "#!/bin/sh\n");
    const Status refused = downloads::open_download_folder((files_.path() / "run.sh" / "x").string());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "无法打开下载文件夹：Not a directory");
}

}  // namespace
}  // namespace orvik::test
