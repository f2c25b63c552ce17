/*
 * Exercises sealing and opening with a key file in a private data folder, using POSIX calls to
 * inspect the file and to start competing processes. Sealing creates the key when it is missing
 * and reuses it afterwards, while opening needs the existing one. Several tests therefore seal
 * first, then change the key or the blob, and expect opening to fail with a general message and a
 * separate cause.
 */
#include "platform/credential_sealer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using orvik::test::read_file;
using orvik::test::write_file;

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

class SealerTest : public ::testing::Test {
protected:
    // Built anew for each test, so a test begins without a key file.
    orvik::test::AppDataSandbox sandbox;
    fs::path key_file() const { return sandbox.app_dir() / "credential.key"; }
};

TEST_F(SealerTest, MessagesNameTheSystem) {
    EXPECT_EQ(seal_failed_message(), "系统凭据保护失败");
    EXPECT_EQ(open_failed_message(), "系统凭据解密失败");
}

TEST_F(SealerTest, RoundTrip) {
    Bytes binary(256);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
    // Covers empty input, a typical code, all 256 byte values and one mebibyte, so neither length
    // nor content such as zero bytes may matter.
    const Bytes cases[] = {Bytes{}, bytes_of("OV1.eyJuIjoiYWJjIn0"), binary, Bytes(1 << 20, 0x5a)};
    for (const Bytes& plain : cases) {
        SCOPED_TRACE(plain.size());
        auto sealed = seal_for_current_user(plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error().text();
        // A blob is always 41 bytes longer than its plain text, so sealing nothing still gives 41
        // bytes.
        EXPECT_EQ(sealed->size(), 1 + 24 + plain.size() + 16);
        EXPECT_EQ((*sealed)[0], 0x01);
        auto opened = open_for_current_user(*sealed);
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        EXPECT_EQ(*opened, plain);
    }
}

TEST_F(SealerTest, SealingTwiceGivesDifferentBlobs) {
    auto a = seal_for_current_user(bytes_of("OV1.same"));
    auto b = seal_for_current_user(bytes_of("OV1.same"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
}

TEST_F(SealerTest, KeyIsCreatedPrivateOnFirstSealAndNeverByOpening) {
    // The blob begins with 0x01 and is longer than the minimum of 41 bytes, so its outline is
    // plausible. The attempt must fail without leaving a key behind.
    EXPECT_FALSE(open_for_current_user(Bytes(64, 1)).ok());
    EXPECT_FALSE(fs::exists(key_file()));

    ASSERT_TRUE(seal_for_current_user(bytes_of("x")).ok());
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = read_file(key_file());

    ASSERT_TRUE(seal_for_current_user(bytes_of("y")).ok());
    EXPECT_EQ(read_file(key_file()), key) << "an existing key is reused";
    for (const auto& entry : fs::directory_iterator(sandbox.app_dir())) {
        EXPECT_EQ(entry.path().filename(), "credential.key") << "no temporary file is left behind";
    }
}

TEST_F(SealerTest, OpeningWithoutTheKeyFails) {
    auto sealed = seal_for_current_user(bytes_of("OV1.code"));
    ASSERT_TRUE(sealed.ok());
    fs::remove(key_file());
    auto opened = open_for_current_user(*sealed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "系统凭据解密失败");
    ASSERT_NE(opened.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(SealerTest, AnotherKeyCannotOpen) {
    auto sealed = seal_for_current_user(bytes_of("OV1.code"));
    ASSERT_TRUE(sealed.ok());
    // The replacement has the regular key size of 32 bytes, so this differs from the case of a
    // damaged key file.
    write_file(key_file(), std::string(32, 'k'));
    auto opened = open_for_current_user(*sealed);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(starts_with(opened.error().text(), "系统凭据解密失败: ")) << opened.error().text();
}

TEST_F(SealerTest, DamagedBlobsAreRefused) {
    auto sealed = seal_for_current_user(bytes_of("OV1.code"));
    ASSERT_TRUE(sealed.ok());
    std::vector<Bytes> damaged;
    // Flips one bit in each part of the blob: the leading byte, the first and last of the next 24
    // bytes, the first byte after them, and the very last byte.
    for (std::size_t at :
         {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{25}, sealed->size() - 1}) {
        Bytes b = *sealed;
        b[at] ^= 0x01;
        damaged.push_back(b);
    }
    damaged.push_back(Bytes(sealed->begin(), sealed->end() - 1));
    // 40 bytes is one less than the smallest possible blob, the 41 bytes of a sealed empty text.
    damaged.push_back(Bytes(sealed->begin(), sealed->begin() + 40));
    damaged.push_back(Bytes{});
    damaged.push_back(Bytes{0x01});
    for (const Bytes& blob : damaged) {
        SCOPED_TRACE(blob.size());
        auto opened = open_for_current_user(blob);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), "系统凭据解密失败");
        ASSERT_NE(opened.error().cause(), nullptr);
    }
}

TEST_F(SealerTest, DamagedKeyFileIsReportedAndLeftAlone) {
    // Nothing has been sealed yet, so the folder is created here before the file is placed in it.
    fs::create_directories(sandbox.app_dir());
    write_file(key_file(), "short");
    auto sealed = seal_for_current_user(bytes_of("x"));
    ASSERT_FALSE(sealed.ok());
    EXPECT_TRUE(starts_with(sealed.error().text(), "系统凭据保护失败: ")) << sealed.error().text();
    // Sealing must not replace the file with a new key, because blobs sealed under an earlier key
    // could then no longer be opened.
    EXPECT_EQ(read_file(key_file()), "short");
}

TEST_F(SealerTest, ProcessesRacingForTheFirstKeyAllEndUpWithTheSameOne) {
    constexpr int kProcesses = 8;
    // The pipe serves as a starting gate: the children block on reading it, and nothing is ever
    // written to it.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            // The child has just closed its own copy of the write end. A pipe reports its end only
            // when all copies are closed, so one left open in any child would keep them all
            // waiting.
            char c;
            (void)::read(gate[0], &c, 1);  // returns when the parent closes the pipe: all start together
            auto sealed = seal_for_current_user(bytes_of("OV1.child" + std::to_string(i)));
            // _exit ends the child without running destructors or the test framework's shutdown,
            // which belong to the parent. The status tells the parent whether sealing worked.
            if (!sealed.ok()) ::_exit(2);
            write_file(sandbox.root() / ("blob" + std::to_string(i)),
                       std::string(sealed->begin(), sealed->end()));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // Waiting for every child first ensures that all blobs are completely written before they are
    // read.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent opens all blobs with the one key file that remains. A child that had sealed with
    // a key of its own and then lost the race would leave a blob that fails here.
    for (int i = 0; i < kProcesses; ++i) {
        const std::string blob = read_file(sandbox.root() / ("blob" + std::to_string(i)));
        auto opened = open_for_current_user(Bytes(blob.begin(), blob.end()));
        ASSERT_TRUE(opened.ok()) << "process " << i << ": " << opened.error().text();
        EXPECT_EQ(*opened, bytes_of("OV1.child" + std::to_string(i)));
    }
}

}  // namespace
}  // namespace orvik::platform
