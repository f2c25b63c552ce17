// The relay's peer table hash: node ids are picked by clients, so nothing about them may steer buckets.

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

#include "node_id_hash.hpp"

namespace orvik::relay_server {
namespace {

using transport::relay::NodeId;

TEST(RelayPeerTable, IdsGroundToShareTheirLeadingBytesStillSpread) {
    ASSERT_GE(sodium_init(), 0);
    const NodeIdHash hash;
    // Ids that agree everywhere but in one place: the first, a middle or the last eight bytes.
    for (const std::size_t varying : {std::size_t{0}, std::size_t{12}, std::size_t{24}}) {
        SCOPED_TRACE("varying bytes from " + std::to_string(varying));
        std::unordered_set<std::size_t> seen;
        std::unordered_map<NodeId, int, NodeIdHash> table(0, hash);
        for (std::uint32_t i = 0; i < 4'096; ++i) {
            NodeId id;
            id.fill(0xab);
            for (std::size_t b = 0; b < 4; ++b) id[varying + b] = static_cast<std::uint8_t>(i >> (8 * b));
            seen.insert(hash(id));
            table.emplace(id, 0);
        }
        EXPECT_EQ(seen.size(), 4'096u);
        std::size_t longest = 0;
        for (std::size_t b = 0; b < table.bucket_count(); ++b)
            longest = std::max(longest, table.bucket_size(b));
        EXPECT_LE(longest, 16u);
    }
}

TEST(RelayPeerTable, TheHashIsKeyed) {
    ASSERT_GE(sodium_init(), 0);
    NodeIdHash::Key zero{}, one{};
    one.fill(1);
    NodeId id;
    id.fill(7);
    EXPECT_NE(NodeIdHash(zero)(id), NodeIdHash(one)(id));
    // One key per process: every default table agrees, so lookups find what inserts stored.
    EXPECT_EQ(NodeIdHash()(id), NodeIdHash()(id));
}

}  // namespace
}  // namespace orvik::relay_server
