// Sealing made to fail through the Linux key file.
#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "persistence/preferences.hpp"

namespace orvik::persistence::test {
namespace {

using PreferencesTest = ConfigTest;

const std::string kNodeA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(PreferencesTest, ACodeThatCannotBeSealedLeavesTheRecordWithoutCredential) {
    record_recent_connection(kNodeA, "OV1.old", 8090, std::nullopt);
    // A key file of the wrong size makes sealing fail.
    write_file(sandbox.app_dir() / "credential.key", "short");
    record_recent_connection(kNodeA, "OV1.new", 8091, std::nullopt);
    const StoredConfig config = load_config();
    ASSERT_EQ(config.recentConnections.size(), 1u);
    EXPECT_FALSE(config.recentConnections[0].encryptedPairingCode.has_value());
    EXPECT_EQ(config.recentConnections[0].lastPort, 8091);
}

}  // namespace
}  // namespace orvik::persistence::test
