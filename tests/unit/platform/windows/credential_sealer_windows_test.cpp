// DPAPI sealing for the current user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credential_sealer.hpp"

namespace orvik::platform {
namespace {

// Seals byte strings for the current user and opens them again, checking both directions of the
// platform sealer. Text passes through bytes_of, which copies the string's bytes unchanged, so
// non-ASCII literals reach the sealer as stored. The tests share no state: each one makes its own
// blobs, then compares the opened bytes, two blobs of one text, or the error chain of a blob that
// must not open.
Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(WindowsSealer, MessagesNameTheSystem) {
    EXPECT_EQ(seal_failed_message(), "Windows 凭据保护失败");
    EXPECT_EQ(open_failed_message(), "Windows 凭据解密失败");
}

TEST(WindowsSealer, RoundTrip) {
    Bytes binary(256);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
    // The inputs include each byte value from 0 to 255, so a zero byte that ended the data early
    // would show, and a block of 1,048,576 bytes.
    const Bytes cases[] = {bytes_of("OV1.eyJuIjoiYWJjIn0"), bytes_of("OV1.配对"), binary,
                           Bytes(1 << 20, 0x5a)};
    for (const Bytes& plain : cases) {
        SCOPED_TRACE(plain.size());
        auto sealed = seal_for_current_user(plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error().text();
        EXPECT_GT(sealed->size(), plain.size());
        auto opened = open_for_current_user(*sealed);
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        EXPECT_EQ(*opened, plain);
    }
}

TEST(WindowsSealer, SealingTwiceGivesDifferentBlobs) {
    auto a = seal_for_current_user(bytes_of("OV1.same"));
    auto b = seal_for_current_user(bytes_of("OV1.same"));
    ASSERT_TRUE(a.ok() && b.ok());
    // Equal blobs would reveal that two stored texts are equal, so callers cannot compare blobs to
    // compare contents.
    EXPECT_NE(*a, *b);
}

TEST(WindowsSealer, DamagedBlobsAreRefusedWithTheSystemsReason) {
    auto sealed = seal_for_current_user(bytes_of("OV1.code"));
    ASSERT_TRUE(sealed.ok());
    std::vector<Bytes> damaged;
    // The sealed data and its signature sit at the end (Wine checks no header field but those).
    for (std::size_t at : {sealed->size() - 30, sealed->size() - 1}) {
        Bytes b = *sealed;
        // XOR with 1 changes the byte whatever its value was, so the blob is sure to differ by one
        // bit.
        b[at] ^= 0x01;
        damaged.push_back(b);
    }
    damaged.push_back(Bytes(sealed->begin(), sealed->end() - 1));
    damaged.push_back(Bytes{});
    damaged.push_back(bytes_of("OV1.not sealed at all"));
    for (const Bytes& blob : damaged) {
        SCOPED_TRACE(blob.size());
        auto opened = open_for_current_user(blob);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), "Windows 凭据解密失败");
        // This must stop the test when there is no cause, since the next line dereferences it.
        ASSERT_NE(opened.error().cause(), nullptr);
        EXPECT_FALSE(opened.error().cause()->message().empty());
    }
}

}  // namespace
}  // namespace orvik::platform
