// Replacing, creating and renaming files on Windows, where an open file can stand in the way.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/new_files.hpp"
#include "support/temp_dir.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

// An open handle on a file, as another reader keeps it.
class OpenReader {
public:
    // The sharing flags decide what others may do to the file while this handle lives. A failed
    // open leaves INVALID_HANDLE_VALUE, so tests check ok() before relying on the reader.
    OpenReader(const fs::path& path, DWORD sharing)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~OpenReader() {
        if (ok()) CloseHandle(handle_);
    }
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Rewinds first, so repeated calls each start at byte 0. One read of at most 4096 bytes is
    // enough for the tests' short contents, and the string is then cut to the count actually read.
    std::string read_all() const {
        SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
        std::string text(4096, '\0');
        DWORD n = 0;
        ReadFile(handle_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
        text.resize(n);
        return text;
    }

private:
    HANDLE handle_;
};

// Counts direct entries only, without descending. A temporary file left beside the target would
// make the count 2 instead of 1.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(AtomicFile, ReplacedWhileAReaderHoldsItOpen) {
    test::TempDir dir;
    const fs::path target = dir.path() / "viewer-config.json";
    ASSERT_TRUE(replace_file_atomically(target, "old").ok());

    // A reader like our own (delete sharing allowed): the save lands underneath it where the system
    // renames with POSIX rules, else as soon as the reader lets go. The reader sees only the old file.
    auto reader = std::make_unique<OpenReader>(target, kShareAll);
    ASSERT_TRUE(reader->ok());
    // Starts as an error, so the check after the join passes only if the thread stored a success.
    Status saved = Error("not run");
    // The save may have to wait for the reader to close, so it runs on its own thread; on this
    // one, the reset below could not happen until the save returned.
    std::thread saver([&] { saved = replace_file_atomically(target, "new"); });
    // Holds whether the rename has already happened or not, because the handle stays with the file
    // it opened, not with the name.
    EXPECT_EQ(reader->read_all(), "old");
    // The reader has to go before the join: joining first could wait on a save that is itself
    // waiting for this handle.
    reader.reset();
    saver.join();
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(read_file_if_present(target).value(), "new");
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left behind";
}

TEST(AtomicFile, AReaderThatForbidsDeletionFailsTheSaveAndKeepsTheFile) {
    test::TempDir dir;
    const fs::path target = dir.path() / "viewer-config.json";
    ASSERT_TRUE(replace_file_atomically(target, "old").ok());
    {
        // Held for longer than the save keeps trying.
        OpenReader reader(target, FILE_SHARE_READ);
        ASSERT_TRUE(reader.ok());
        // Runs on this thread on purpose: the reader stays open for the whole call, so no retry
        // can succeed.
        const Status saved = replace_file_atomically(target, "new");
        ASSERT_FALSE(saved.ok());
        EXPECT_FALSE(saved.error().message().empty());
        EXPECT_EQ(reader.read_all(), "old");
    }
    // Read by name after the reader has closed, which shows that the refused save did not land
    // later.
    EXPECT_EQ(read_file_if_present(target).value(), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left behind";
}

TEST(FileRead, AbsentFileAndFolderReadAsNoFile) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "folder");
    // Three ways of having no file: a missing name, a directory in its place, and a missing parent
    // folder.
    for (const fs::path& path : {dir.path() / "absent", dir.path() / "folder", dir.path() / "gone" / "x"}) {
        SCOPED_TRACE(path.string());
        auto read = read_file_if_present(path);
        ASSERT_TRUE(read.ok()) << read.error().text();
        // The outer result reports read errors and the inner optional reports absence, so a
        // missing file is a success holding nothing.
        EXPECT_FALSE(read->has_value());
    }
}

TEST(NewFiles, CreationNeverOpensWhatIsThere) {
    test::TempDir dir;
    const fs::path path = dir.path() / fs::path(L"\u62a5\u544a.pdf.part");
    auto first = create_new_file(path);
    ASSERT_TRUE(first.ok()) << first.error().text();
    // Two layers again: ok() says the call worked, and the inner handle is empty when the name was
    // already taken.
    ASSERT_TRUE(*first);
    ASSERT_EQ(std::fwrite("abc", 1, 3, first->get()), 3u);
    auto second = create_new_file(path);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_FALSE(*second) << "an existing name is refused";
    // Closing the stream flushes the three buffered bytes; without it the read below could find
    // the file still empty.
    first->reset();
    EXPECT_EQ(read_file_if_present(path).value(), "abc");
    // A missing parent folder is an error, unlike a taken name, which is a success with an empty
    // handle.
    EXPECT_FALSE(create_new_file(dir.path() / "no folder" / "x").ok());
}

TEST(NewFiles, RenameNeverReplaces) {
    test::TempDir dir;
    ASSERT_TRUE(replace_file_atomically(dir.path() / "a.part", "a").ok());
    ASSERT_TRUE(replace_file_atomically(dir.path() / "taken", "theirs").ok());
    auto refused = rename_no_replace(dir.path() / "a.part", dir.path() / "taken");
    ASSERT_TRUE(refused.ok()) << refused.error().text();
    // A taken target gives ok() with false, so callers can try another name without treating it as
    // a failure. Both files must keep their contents.
    EXPECT_FALSE(*refused);
    EXPECT_EQ(read_file_if_present(dir.path() / "taken").value(), "theirs");
    EXPECT_EQ(read_file_if_present(dir.path() / "a.part").value(), "a");

    auto moved = rename_no_replace(dir.path() / "a.part", dir.path() / "a");
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(read_file_if_present(dir.path() / "a").value(), "a");
    // The move above used up a.part, so this rename has no source. That is an error, not the false
    // that means a taken target.
    EXPECT_FALSE(rename_no_replace(dir.path() / "a.part", dir.path() / "b").ok()) << "no source";
}

}  // namespace
}  // namespace orvik::platform
