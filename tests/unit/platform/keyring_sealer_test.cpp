// Sealing with the key in a real keyring (gnome-keyring-daemon in a private D-Bus session, started
// by run_with_keyring.sh): the key leaves the data folder, a key file moves in without losing what
// it sealed, and a copied folder whose key is not in this machine's keyring says so.
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/base64url.hpp"
#include "persistence/config_file.hpp"
#include "persistence/quick_connect.hpp"
#include "platform/credential_sealer.hpp"
#include "support/temp_dir.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using orvik::test::ScopedEnv;
using orvik::test::TempDir;

const std::string kHost(64, 'a');

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.orvik.Viewer.CredentialKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "key-id";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

std::string key_id_in(const fs::path& app_dir) {
    std::string id = orvik::test::read_file(app_dir / "credential.keyring");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

// The key as the keyring holds it (empty when it holds none).
std::string keyring_key(const std::string& id) {
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(key_schema(), nullptr, &error, "key-id", id.c_str(), nullptr);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    if (value == nullptr) return {};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes, length);
    secret_value_unref(value);
    return out;
}

// The user-facing chain, as connect_recent_viewer returns it.
std::string quick_connect_error() {
    auto read = persistence::read_quick_connect_credential(kHost);
    return read.ok() ? std::string("opened") : read.error().text();
}

// What this program does as a helper with no session bus, as on a machine without a keyring: GLib
// keeps the bus it first connected to for the life of a process, so that takes another process.
int run_helper(const std::string& verb, const std::string& argument) {
    if (verb == "seal") {
        auto sealed = seal_for_current_user(bytes_of(argument));
        if (!sealed) {
            std::fputs(sealed.error().text().c_str(), stdout);
            return 1;
        }
        std::fputs(base64url_encode(*sealed).c_str(), stdout);
        return 0;
    }
    if (verb == "quick-connect") {
        std::fputs(quick_connect_error().c_str(), stdout);
        return 0;
    }
    return 2;
}

std::string without_keyring(const fs::path& data_home, const std::string& verb, const std::string& argument) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "no /proc/self/exe";
    const fs::path out = data_home / "helper.out";
    const std::string command =
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvik-test-no-bus XDG_DATA_HOME='" +
        data_home.string() + "' '" + std::string(self, static_cast<std::size_t>(n)) + "' --helper " + verb +
        " '" + argument + "' >'" + out.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    std::string text = orvik::test::read_file(out);
    fs::remove(out);
    if (status != 0) ADD_FAILURE() << verb << " without a keyring failed: " << text;
    return text;
}

Bytes seal_without_keyring(const fs::path& data_home, const std::string& text) {
    auto blob = base64url_decode(without_keyring(data_home, "seal", text));
    return blob.ok() ? *blob : Bytes{};
}

bool remove_from_keyring(const std::string& id) {
    return secret_password_clear_sync(key_schema(), nullptr, nullptr, "key-id", id.c_str(), nullptr);
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || bus[0] == '\0')
            GTEST_SKIP() << "no session bus: run through run_with_keyring.sh";
    }
    // A data folder of this test's own, on the private session's keyring.
    fs::path app_dir() const { return data_.path() / "Orvik Viewer"; }
    TempDir data_;
    ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
};

TEST_F(KeyringTest, TheKeyLivesInTheKeyringAndNotInTheFolder) {
    auto sealed = seal_for_current_user(bytes_of("OV1.keyring"));
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_FALSE(fs::exists(app_dir() / "credential.key"));
    ASSERT_TRUE(fs::exists(app_dir() / "credential.keyring"));
    EXPECT_FALSE(keyring_key(key_id_in(app_dir())).empty()) << "the keyring holds the key";

    auto opened = open_for_current_user(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, bytes_of("OV1.keyring"));
    // Later seals use the same key.
    const std::string id = key_id_in(app_dir());
    ASSERT_TRUE(seal_for_current_user(bytes_of("OV1.again")).ok());
    EXPECT_EQ(key_id_in(app_dir()), id);
}

TEST_F(KeyringTest, AKeyFileMovesIntoTheKeyringAndEverythingItSealedStillOpens) {
    const Bytes old_blob = seal_without_keyring(data_.path(), "OV1.sealed-before");
    ASSERT_FALSE(old_blob.empty());
    ASSERT_TRUE(fs::exists(app_dir() / "credential.key"));
    ASSERT_FALSE(fs::exists(app_dir() / "credential.keyring"));
    const std::string key_bytes = orvik::test::read_file(app_dir() / "credential.key");
    ASSERT_EQ(key_bytes.size(), 32u);

    auto opened = open_for_current_user(old_blob);  // first use with a keyring: the move
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, bytes_of("OV1.sealed-before"));
    EXPECT_FALSE(fs::exists(app_dir() / "credential.key")) << "the key file is gone once the keyring has it";
    ASSERT_TRUE(fs::exists(app_dir() / "credential.keyring"));
    EXPECT_EQ(keyring_key(key_id_in(app_dir())), key_bytes) << "the same key, moved";

    auto fresh = seal_for_current_user(bytes_of("OV1.sealed-after"));
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    for (const auto& [blob, text] :
         {std::pair{old_blob, "OV1.sealed-before"}, std::pair{*fresh, "OV1.sealed-after"}}) {
        auto again = open_for_current_user(blob);
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ(*again, bytes_of(text));
    }
}

TEST_F(KeyringTest, AMoveThatStoppedBeforeRemovingTheKeyFileIsFinished) {
    const Bytes blob = seal_without_keyring(data_.path(), "OV1.interrupted");
    ASSERT_FALSE(blob.empty());
    const std::string key_file = orvik::test::read_file(app_dir() / "credential.key");
    ASSERT_TRUE(open_for_current_user(blob).ok());  // the move
    // As if the process had stopped after naming the key and before removing the file.
    orvik::test::write_file(app_dir() / "credential.key", key_file);
    auto opened = open_for_current_user(blob);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_FALSE(fs::exists(app_dir() / "credential.key"));
}

TEST_F(KeyringTest, ACopiedFolderWhoseKeyIsNotInThisKeyringSaysSoAndAFreshPasteWorks) {
    auto stored = persistence::protect_pairing_code("OV1.copied");
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    persistence::StoredConfig config;
    persistence::StoredRecentConnection record;
    record.hostNodeId = kHost;
    record.displayName = "host";
    record.lastPort = 18080;
    record.encryptedPairingCode = *stored;
    config.recentConnections.push_back(record);
    ASSERT_TRUE(persistence::save_config(config).ok());
    ASSERT_EQ(quick_connect_error(), "opened");

    // Another machine: the folder comes along, the keyring does not.
    ASSERT_TRUE(remove_from_keyring(key_id_in(app_dir())));
    EXPECT_EQ(quick_connect_error(),
              "无法读取已保存的快速连接凭据；请重新粘贴配对码: 系统凭据解密失败: "
              "此凭据无法在这台电脑上打开：本机的密钥环中没有它的密钥");
    // And on a machine without any keyring.
    const std::string text = without_keyring(data_.path(), "quick-connect", "-");
    EXPECT_EQ(text.rfind("无法读取已保存的快速连接凭据；请重新粘贴配对码: 系统凭据解密失败: "
                         "此凭据无法在这台电脑上打开：本机没有可用的密钥环: ",
                         0),
              0u)
        << text;
    EXPECT_FALSE(fs::exists(app_dir() / "credential.key")) << "no key file appears beside a keyring key";
    EXPECT_TRUE(persistence::load_config().recentConnections.at(0).encryptedPairingCode.has_value())
        << "the failure changes nothing stored";

    // Pasting the code again seals it under a new key of this machine's keyring.
    auto resealed = persistence::protect_pairing_code("OV1.copied");
    ASSERT_TRUE(resealed.ok()) << resealed.error().text();
    config.recentConnections[0].encryptedPairingCode = *resealed;
    ASSERT_TRUE(persistence::save_config(config).ok());
    EXPECT_EQ(quick_connect_error(), "opened");
}

}  // namespace
}  // namespace orvik::platform

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--helper") return orvik::platform::run_helper(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
