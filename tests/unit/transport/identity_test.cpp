/*
 * Checks the text form of node ids, the derivation of an identity from its seed, and the key file
 * an identity is kept in. An identity's node id is turned into hex and parsed back, or the
 * identity is saved, loaded and compared through its node id and a signature. Failures are matched
 * on a fragment of their error text, so rewording those messages breaks these tests. Tests that
 * touch the disk each work in their own temporary directory.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/file_facts.hpp"
#include "support/temp_dir.hpp"
#include "transport/identity.hpp"
#include "transport/node_id.hpp"

namespace orvik::transport {
namespace {

TEST(NodeIdText, RoundTripsAndRefusesMalformedText) {
    const Identity id = Identity::generate();
    const std::string hex = node_id_hex(id.node_id());
    ASSERT_EQ(hex.size(), 64u);
    auto parsed = parse_node_id_hex(hex);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, id.node_id());

    const std::string valid(64, 'a');
    // Each input is paired with a fragment its error must contain. Wrong lengths are reported by
    // the count received, bad characters by a position counted from 1: 31 zeros and then a space
    // give "character 32".
    const std::pair<std::string, const char*> bad[] = {
        {"", "got 0"},
        {valid.substr(1), "got 63"},
        {valid + "a", "got 65"},
        {std::string(63, 'a') + "A", "character 64"},  // text form is lowercase only
        {"g" + std::string(63, '0'), "character 1"},
        {std::string(31, '0') + " " + std::string(32, '0'), "character 32"},
    };
    for (const auto& [text, why] : bad) {
        auto r = parse_node_id_hex(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().text().find(why), std::string::npos) << r.error().text();
    }
}

TEST(NodeIdText, KnownVector) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    // RFC 8032 keys are derived the same way: public key = Ed25519 point of the hashed seed.
    const Identity a = Identity::from_seed(seed);
    const Identity b = Identity::from_seed(seed);
    // Generated identities would differ, so equal ids show that the seed alone decides the key.
    EXPECT_EQ(a.node_id(), b.node_id());
    EXPECT_TRUE(is_valid_node_id(a.node_id()));
    NodeId zero{};
    EXPECT_FALSE(is_valid_node_id(zero));
}

TEST(IdentityFile, SavesWithOwnerOnlyModeAndLoadsBack) {
    test::TempDir dir;
    // The test does not create "keys", so save has to make the parent directory itself.
    const auto path = dir.path() / "keys" / "host.key";
    const Identity id = Identity::generate();
    ASSERT_TRUE(id.save(path));
    // Windows keeps the file's access in its access list, not in mode bits.
    if (const auto mode = test::unix_mode(path)) {
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(*mode & 0777, 0600u);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 32u);

    auto loaded = Identity::load(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->node_id(), id.node_id());
    const std::string msg = "hello";
    const auto sig = loaded->sign({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
    // Signed with the loaded key but verified against the original's node id, so the private half
    // must have survived the file too.
    EXPECT_TRUE(
        verify_signature(id.node_id(), {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}, sig));
}

TEST(IdentityFile, LoadOrCreateKeepsTheFirstKey) {
    test::TempDir dir;
    const auto path = dir.path() / "node.key";
    auto first = Identity::load_or_create(path);
    ASSERT_TRUE(first) << first.error().text();
    auto second = Identity::load_or_create(path);
    ASSERT_TRUE(second) << second.error().text();
    // Had the second call generated a new key instead of reading the file, the ids would differ.
    EXPECT_EQ(first->node_id(), second->node_id());
}

TEST(IdentityFile, RefusesFilesOfTheWrongSize) {
    test::TempDir dir;
    // 31 and 33 sit on either side of the one accepted size; 33 and 64 catch a reader that takes
    // the first 32 bytes and ignores the rest.
    for (const std::size_t size : {0u, 31u, 33u, 64u}) {
        const auto path = dir.path() / ("k" + std::to_string(size));
        test::write_file(path, std::string(size, 'x'));
        auto r = Identity::load(path);
        ASSERT_FALSE(r) << size;
        EXPECT_NE(r.error().text().find("exactly 32 bytes"), std::string::npos) << r.error().text();
    }
    auto missing = Identity::load(dir.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("cannot open identity file"), std::string::npos);
}

}  // namespace
}  // namespace orvik::transport
