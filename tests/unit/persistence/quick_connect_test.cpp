#include "persistence/quick_connect.hpp"

#include <gtest/gtest.h>

#include "common/base64url.hpp"
#include "config_fixture.hpp"
#include "persistence/preferences.hpp"
#include "platform/credential_sealer.hpp"

namespace orvik::persistence::test {
namespace {

namespace fs = std::filesystem;

const std::string kNode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUnreadable = "无法读取已保存的快速连接凭据；请重新粘贴配对码";

class QuickConnectTest : public ConfigTest {
protected:
    // One record for kNode with the given stored credential text.
    void store_credential(std::optional<std::string> text, std::uint16_t port = 8090) {
        StoredConfig config;
        config.recentConnections.push_back(recent(kNode, "host", 1, port));
        config.recentConnections.back().encryptedPairingCode = std::move(text);
        store(config);
    }

    std::string seal_raw(const std::string& plain) {
        auto sealed = platform::seal_for_current_user(Bytes(plain.begin(), plain.end()));
        EXPECT_TRUE(sealed.ok());
        return sealed.ok() ? base64url_encode(*sealed) : std::string();
    }

    std::string read_error() {
        auto result = read_quick_connect_credential(kNode);
        EXPECT_FALSE(result.ok());
        return result.ok() ? std::string() : result.error().text();
    }

    fs::path key_file() const { return sandbox.app_dir() / "credential.key"; }
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST_F(QuickConnectTest, SealedCodeReadsBackWithItsPort) {
    const std::string code = "OV1.eyJuIjoiYWJjIn0";
    auto sealed = protect_pairing_code(code);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    store_credential(*sealed, 8123);
    auto credential = read_quick_connect_credential(kNode);
    ASSERT_TRUE(credential.ok()) << credential.error().text();
    EXPECT_EQ(credential->pairingCode, code);
    EXPECT_EQ(credential->lastPort, 8123);
}

TEST_F(QuickConnectTest, StoredTextIsUnpaddedBase64url) {
    for (std::size_t len = 0; len < 64; ++len) {
        auto sealed = protect_pairing_code("OV1." + std::string(len, 'x'));
        ASSERT_TRUE(sealed.ok());
        SCOPED_TRACE(*sealed);
        EXPECT_EQ(
            sealed->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        EXPECT_NE(sealed->size() % 4, 1u);
    }
}

TEST_F(QuickConnectTest, SealingTwiceGivesDifferentTextsThatOpenAlike) {
    auto first = protect_pairing_code("OV1.same");
    auto second = protect_pairing_code("OV1.same");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    for (const auto& text : {*first, *second}) {
        store_credential(text);
        EXPECT_EQ(read_quick_connect_credential(kNode)->pairingCode, "OV1.same");
    }
}

TEST_F(QuickConnectTest, ShortestPairingCodePrefixIsAccepted) {
    store_credential(seal_raw("OV1."));
    EXPECT_EQ(read_quick_connect_credential(kNode)->pairingCode, "OV1.");
}

TEST_F(QuickConnectTest, RefusalsInOrder) {
    EXPECT_EQ(read_error(), "未找到该最近连接记录");

    store_credential(std::nullopt);
    EXPECT_EQ(read_error(), "此记录创建于快速连接功能启用前，请重新粘贴配对码连接一次");
    // A null credential is refused before any decoding, even with a broken key file around.
    write_file(key_file(), "x");
    EXPECT_EQ(read_error(), "此记录创建于快速连接功能启用前，请重新粘贴配对码连接一次");
    fs::remove(key_file());

    const std::string good = *protect_pairing_code("OV1.code");
    const std::string bad_texts[] = {good + "=", good + "*",
                                     good.substr(0, good.size() - good.size() % 4) + "A", "AB=="};
    for (const auto& text : bad_texts) {
        SCOPED_TRACE(text);
        store_credential(text);
        EXPECT_TRUE(starts_with(read_error(), "保存的快速连接凭据无效: ")) << read_error();
    }

    Bytes truncated = *base64url_decode(good);
    truncated.pop_back();
    const std::string unopenable[] = {"", "AAAA", base64url_encode(truncated)};
    for (const auto& text : unopenable) {
        SCOPED_TRACE(text);
        store_credential(text);
        EXPECT_TRUE(starts_with(read_error(), kUnreadable + ": 系统凭据解密失败: ")) << read_error();
    }

    store_credential(seal_raw("OV1.\xff\xfe"));
    EXPECT_TRUE(starts_with(read_error(), kUnreadable + ": 快速连接凭据文本无效: ")) << read_error();

    for (const std::string plain : {"hello", "OV1", "ov1.abc", " OV1.abc", "OV2.abc", ""}) {
        SCOPED_TRACE(plain);
        store_credential(seal_raw(plain));
        EXPECT_EQ(read_error(), "保存的快速连接凭据格式无效");
    }
}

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

TEST_F(QuickConnectTest, ReadingChangesNothing) {
    store_credential(*protect_pairing_code("OV1.code"));
    const FileIdentity before = identity_of(file());
    ASSERT_TRUE(read_quick_connect_credential(kNode).ok());
    store_credential("AB=");
    const FileIdentity damaged = identity_of(file());
    (void)read_quick_connect_credential(kNode);
    EXPECT_EQ(identity_of(file()), damaged);
    EXPECT_NE(before, damaged);
}

}  // namespace
}  // namespace orvik::persistence::test
