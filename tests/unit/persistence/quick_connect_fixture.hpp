/*
 * Writes a chosen credential text into the configuration file and reads it back through the real
 * reader, so tests can store good, damaged or absent credentials and compare the outcome.
 */
#pragma once
// The quick-connect tests' fixture: one recent record and its stored credential.

#include <optional>
#include <string>

#include "common/base64url.hpp"
#include "config_fixture.hpp"
#include "persistence/quick_connect.hpp"
#include "platform/credential_sealer.hpp"

namespace orvik::persistence::test {

namespace fs = std::filesystem;

inline const std::string kNode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kUnreadable = "无法读取已保存的快速连接凭据；请重新粘贴配对码";

class QuickConnectTest : public ConfigTest {
protected:
    // One record for kNode with the given stored credential text.
    void store_credential(std::optional<std::string> text, std::uint16_t port = 8090) {
        // Starts from an empty configuration, so every call replaces the earlier record instead of
        // adding to it. A nullopt text gives a record without a credential.
        StoredConfig config;
        config.recentConnections.push_back(recent(kNode, "host", 1, port));
        config.recentConnections.back().encryptedPairingCode = std::move(text);
        store(config);
    }

    // Seals the text directly, bypassing protect_pairing_code, so a credential can open properly
    // and still hold a malformed code.
    std::string seal_raw(const std::string& plain) {
        auto sealed = platform::seal_for_current_user(Bytes(plain.begin(), plain.end()));
        EXPECT_TRUE(sealed.ok());
        return sealed.ok() ? base64url_encode(*sealed) : std::string();
    }

    // An unexpected success is recorded as a failure and yields an empty string.
    std::string read_error() {
        auto result = read_quick_connect_credential(kNode);
        EXPECT_FALSE(result.ok());
        return result.ok() ? std::string() : result.error().text();
    }

    fs::path key_file() const { return sandbox.app_dir() / "credential.key"; }
};

inline bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace orvik::persistence::test
