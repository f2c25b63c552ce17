/*
 * Checks how a stored pairing code is sealed, encoded and read back, and which error each kind of
 * damage gives. Reading passes through stages: find the record, require a credential, decode the
 * base64url text, open the sealed bytes, then check the text and its prefix. The refusal test
 * feeds input that fails at one stage after another and tells the stages apart by their messages.
 */
#include "persistence/quick_connect.hpp"

#include <gtest/gtest.h>

#include "common/base64url.hpp"
#include "persistence/preferences.hpp"
#include "platform/credential_sealer.hpp"
#include "quick_connect_fixture.hpp"

namespace orvik::persistence::test {
namespace {

namespace fs = std::filesystem;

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
    // Sixty-four consecutive lengths cover all three remainders modulo 3, and so each way the last
    // base64 group can end.
    for (std::size_t len = 0; len < 64; ++len) {
        auto sealed = protect_pairing_code("OV1." + std::string(len, 'x'));
        ASSERT_TRUE(sealed.ok());
        SCOPED_TRACE(*sealed);
        EXPECT_EQ(
            sealed->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        // Without padding, a last group of one, two or three bytes takes 2, 3 or 4 characters. A
        // remainder of 1 cannot occur.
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
    // The prefix alone is enough for the reader; it does not require anything after the dot.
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
    // The broken key file has to go before the next sealing, which then creates a valid key.
    // Otherwise sealing would fail and there would be no credential to dereference.
    fs::remove(key_file());

    const std::string good = *protect_pairing_code("OV1.code");
    // All four fail at decoding: padding, a foreign character, an impossible length, and padding
    // again. For the third on Linux, the 8-character code seals to 49 bytes or 66 characters;
    // cutting to 64 and adding one gives 65, which leaves remainder 1.
    const std::string bad_texts[] = {good + "=", good + "*",
                                     good.substr(0, good.size() - good.size() % 4) + "A", "AB=="};
    for (const auto& text : bad_texts) {
        SCOPED_TRACE(text);
        store_credential(text);
        EXPECT_TRUE(starts_with(read_error(), "保存的快速连接凭据无效: ")) << read_error();
    }

    Bytes truncated = *base64url_decode(good);
    truncated.pop_back();
    // These decode without error and fail at opening: no bytes at all, three zero bytes, and a
    // blob short of its last byte. The empty text still counts as a stored credential, unlike
    // nullopt.
    const std::string unopenable[] = {"", "AAAA", base64url_encode(truncated)};
    for (const auto& text : unopenable) {
        SCOPED_TRACE(text);
        store_credential(text);
        EXPECT_TRUE(starts_with(read_error(), kUnreadable + ": " + platform::open_failed_message() + ": "))
            << read_error();
    }

    // Opens correctly and has the right prefix, but 0xff never occurs in UTF-8, so the text check
    // refuses it.
    store_credential(seal_raw("OV1.\xff\xfe"));
    EXPECT_TRUE(starts_with(read_error(), kUnreadable + ": 快速连接凭据文本无效: ")) << read_error();

    // The prefix must match exactly, including case, digit and dot, with nothing before it.
    for (const std::string plain : {"hello", "OV1", "ov1.abc", " OV1.abc", "OV2.abc", ""}) {
        SCOPED_TRACE(plain);
        // Wine's DPAPI refuses to seal nothing; Linux and Windows seal it.
        if (plain.empty() && !platform::seal_for_current_user(Bytes{}).ok()) continue;
        store_credential(seal_raw(plain));
        EXPECT_EQ(read_error(), "保存的快速连接凭据格式无效");
    }
}

TEST_F(QuickConnectTest, ReadingChangesNothing) {
    store_credential(*protect_pairing_code("OV1.code"));
    const FileIdentity before = identity_of(file());
    ASSERT_TRUE(read_quick_connect_credential(kNode).ok());
    store_credential("AB=");
    const FileIdentity damaged = identity_of(file());
    (void)read_quick_connect_credential(kNode);
    EXPECT_EQ(identity_of(file()), damaged);
    // Storing again must change the identity, which shows that the comparison above would notice a
    // write.
    EXPECT_NE(before, damaged);
}

}  // namespace
}  // namespace orvik::persistence::test
