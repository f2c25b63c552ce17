// The Linux sealing key file stands in for another account: lost, or replaced by another key.
#include <gtest/gtest.h>

#include "persistence/preferences.hpp"
#include "quick_connect_fixture.hpp"

namespace orvik::persistence::test {
namespace {

TEST_F(QuickConnectTest, AnotherAccountCannotOpenTheCredentialAndTheRecordStays) {
    // Another account has its own key: simulate by losing ours, then by having a different one.
    store_credential(*protect_pairing_code("OV1.code"));
    const std::string stored = file_text();

    fs::remove(key_file());
    const std::string missing = read_error();
    EXPECT_TRUE(starts_with(missing, kUnreadable + ": 系统凭据解密失败: ")) << missing;
    EXPECT_FALSE(fs::exists(key_file())) << "opening never creates a key";

    (void)protect_pairing_code("OV1.other");  // makes a fresh, different key
    ASSERT_TRUE(fs::exists(key_file()));
    const std::string other = read_error();
    EXPECT_TRUE(starts_with(other, kUnreadable + ": 系统凭据解密失败: ")) << other;

    EXPECT_EQ(file_text(), stored);
    EXPECT_TRUE(viewer_preferences().recentConnections[0].quickConnectAvailable);
}

}  // namespace
}  // namespace orvik::persistence::test
