// Which written lines are kept for reuse, and how much the pool may hold.

#include "VEQTandrel/server/LinePool.h"

#include <gtest/gtest.h>

namespace veq {
namespace veqtest {
namespace {

std::string lineOf(std::size_t capacity) {
    std::string line;
    line.reserve(capacity);
    line.assign(capacity / 2, 'A');
    return line;
}

TEST(LinePoolTest, KeepsOnlyLinesWorthKeepingWithinItsBudget) {
    LinePool pool;
    pool.give(lineOf(LinePool::kMinKeptBytes - 1)); // cheaper to allocate afresh
    pool.give(lineOf(LinePool::kMaxKeptBytes + 1)); // larger than any reply line
    EXPECT_EQ(pool.pooledBytes(), 0u);
    EXPECT_TRUE(pool.take().empty());

    std::size_t given = 0;
    while (given + LinePool::kMaxKeptBytes <= LinePool::kMaxPooledBytes) {
        pool.give(lineOf(LinePool::kMaxKeptBytes));
        given += LinePool::kMaxKeptBytes;
    }
    const auto full = pool.pooledBytes();
    EXPECT_GE(full, given);
    pool.give(lineOf(LinePool::kMaxKeptBytes)); // over the budget: let go
    EXPECT_EQ(pool.pooledBytes(), full);

    // A kept line comes back with its room and its length, ready to be written over.
    const auto line = pool.take();
    EXPECT_GE(line.capacity(), LinePool::kMaxKeptBytes);
    EXPECT_EQ(line.size(), LinePool::kMaxKeptBytes / 2);
    EXPECT_EQ(pool.pooledBytes(), full - line.capacity());
}

} // namespace
} // namespace veqtest
} // namespace veq
