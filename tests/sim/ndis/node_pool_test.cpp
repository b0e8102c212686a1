/*
 * Checks that NodePool keeps freed blocks for reuse by size, and that the number it keeps stays
 * bounded.
 */
#include "sim/ndis/node_pool.h"

#include <gtest/gtest.h>

#include <map>

namespace pcether::sim {
namespace {

TEST(NodePool, AFreedBlockIsHandedOutAgainForItsOwnSizeOnly) {
    NodePool pool;
    void* small = pool.allocate(24, 8);
    void* large = pool.allocate(48, 16);
    pool.deallocate(small, 24, 8);
    pool.deallocate(large, 48, 16);
    EXPECT_EQ(pool.kept(), 2u);
    // Asked for in the opposite order to the frees' sizes, so matching must go by size.
    EXPECT_EQ(pool.allocate(48, 16), large);
    EXPECT_EQ(pool.allocate(24, 8), small);
    EXPECT_EQ(pool.inUse(), 2u);
    EXPECT_EQ(pool.kept(), 0u);
    pool.deallocate(small, 24, 8);
    pool.deallocate(large, 48, 16);
}

TEST(NodePool, SizesPastItsListsGoStraightBackToTheHeap) {
    NodePool pool;
    void* blocks[6];
    for (std::size_t i = 0; i < 6; ++i) blocks[i] = pool.allocate(8 * (i + 1), 8);
    for (std::size_t i = 0; i < 6; ++i) pool.deallocate(blocks[i], 8 * (i + 1), 8);
    EXPECT_EQ(pool.inUse(), 0u);
    // Six sizes are freed but only four blocks kept. The first test keeps a 48-byte block, so the
    // limit is on how many sizes have lists.
    EXPECT_EQ(pool.kept(), 4u);
}

// A map that keeps a few entries while many come and go needs only those few.
TEST(NodePool, AChurningMapKeepsOnlyAsManyNodesAsItEverHeld) {
    NodePool pool;
    {
        std::pmr::map<int, int> m(&pool);
        for (int i = 0; i < 1000; ++i) {
            m[i] = i;
            if (i >= 3) m.erase(i - 3);
        }
        // Inserting 999 before erasing 996 makes four nodes at the peak and leaves 997 to 999,
        // with one node spare.
        EXPECT_EQ(pool.inUse(), 3u);
        EXPECT_LE(pool.kept(), 1u);
    }
    EXPECT_EQ(pool.inUse(), 0u);
    EXPECT_LE(pool.kept(), 4u);
}

}  // namespace
}  // namespace pcether::sim
