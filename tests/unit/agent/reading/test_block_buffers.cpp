#include "agent/reading/block_buffers.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <set>
#include <vector>

TEST(BlockBuffers, AlignedSharedUntilTheLastHolderAndAFewKept) {
  block_buffers_trim();
  std::vector<std::shared_ptr<char>> taken;
  for (int i = 0; i < kBlockBuffersKept + 2; i++) {
    taken.push_back(block_buffer_take());
    ASSERT_NE(nullptr, taken.back());
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(taken.back().get()) % kBlockBufferAlign);
  }
  EXPECT_EQ(kBlockBuffersKept + 2, block_buffers_in_use());

  // A second holder keeps the buffer out of the pool until it lets go too.
  std::shared_ptr<const char> other_holder = taken[0];
  taken.clear();
  EXPECT_EQ(1, block_buffers_in_use());
  EXPECT_EQ(kBlockBuffersKept, block_buffers_idle());
  other_holder.reset();
  EXPECT_EQ(0, block_buffers_in_use());
  EXPECT_EQ(kBlockBuffersKept, block_buffers_idle());

  // Taking again reuses a kept buffer (no new allocation, no page faults).
  std::set<char*> seen;
  for (int i = 0; i < kBlockBuffersKept; i++) taken.push_back(block_buffer_take());
  for (auto& b : taken) seen.insert(b.get());
  EXPECT_EQ(0, block_buffers_idle());
  EXPECT_EQ(static_cast<size_t>(kBlockBuffersKept), seen.size());
  taken.clear();
  block_buffers_trim();
  EXPECT_EQ(0, block_buffers_idle());
}
