/*
 * Checks a queue that stores bytes in fixed-size blocks: bytes go in by append, are viewed in
 * place by peek, copied by copy_out and dropped by pop_front. Views must match the source and stay
 * valid while earlier bytes are popped.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "transport/byte_queue.hpp"

namespace orvik::transport::detail {
namespace {

struct Vec {
    std::uint8_t* base;
    std::size_t len;
};

// Bytes keep their addresses across appends and pops, and views from any offset are exact.
TEST(ByteQueue, AppendPeekPopAcrossBlocks) {
    ByteQueue q;
    std::vector<std::uint8_t> data(3 * ByteQueue::kBlock + 123);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    q.append(data.data(), 1000);
    q.append(data.data() + 1000, data.size() - 1000);
    ASSERT_EQ(q.size(), data.size());

    Vec vecs[8] = {};
    // Seven bytes before the first block ends, so the first view is 7 long and the rest starts in
    // the next block.
    const std::size_t off = ByteQueue::kBlock - 7;
    const std::size_t n = q.peek(off, vecs, 8);
    std::size_t total = 0;
    const std::uint8_t* first = vecs[0].base;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(0, std::memcmp(vecs[i].base, data.data() + off + total, vecs[i].len));
        total += vecs[i].len;
    }
    EXPECT_EQ(total, data.size() - off);
    EXPECT_EQ(vecs[0].len, 7u);

    q.pop_front(ByteQueue::kBlock - 10);  // the peeked bytes stay where they were
    Vec again[1] = {};
    // After kBlock - 10 bytes are popped, offset 3 is the old offset kBlock - 7, so the address
    // must equal first.
    q.peek(3, again, 1);
    EXPECT_EQ(again[0].base, first);

    std::vector<std::uint8_t> out(50);
    EXPECT_EQ(q.copy_out(out.data(), out.size()), 50u);
    EXPECT_EQ(0, std::memcmp(out.data(), data.data() + ByteQueue::kBlock - 10, 50));
    q.pop_front(q.size());
    EXPECT_TRUE(q.empty());
    q.append(data.data(), 5);
    EXPECT_EQ(q.copy_out(out.data(), 50), 5u);
}

}  // namespace
}  // namespace orvik::transport::detail
