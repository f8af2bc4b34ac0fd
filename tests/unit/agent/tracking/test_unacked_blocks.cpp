#include "agent/tracking/unacked_blocks.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>

namespace {

Block* make_block(int id, const std::string& bytes, int64_t offset = 0, int devno = 0) {
  return new Block(id, bytes.data(), static_cast<int>(bytes.size()), offset, devno);
}

}  // namespace

TEST(UnackedBlocks, BlockKeepsItsOwnCopy) {
  std::string bytes = "abcdef";
  Block* b = make_block(7, bytes, 8388608, 2);
  bytes[0] = 'X';  // the caller's buffer may change or go away
  ASSERT_NE(nullptr, b->data);
  EXPECT_EQ(0, memcmp(b->data, "abcdef", 6));
  EXPECT_EQ(6, b->datalength);
  EXPECT_EQ(8388608, b->offset);
  EXPECT_EQ(2, b->devno);
  EXPECT_EQ(7, b->blockid);
  free_block(b);
}

TEST(UnackedBlocks, AddStampsTimeAndDeleteForgetsBoth) {
  UnackBlockManager m;
  long before = static_cast<long>(time(nullptr));
  m.add_block(make_block(1, "one"));
  long after = static_cast<long>(time(nullptr));
  EXPECT_EQ(1, m.get_length());
  ASSERT_EQ(1u, m.last_send_time.count(1));
  EXPECT_GE(m.last_send_time[1], before);
  EXPECT_LE(m.last_send_time[1], after);

  EXPECT_EQ(0, m.del_block_by_id(1));
  EXPECT_EQ(0, m.get_length());
  EXPECT_EQ(0u, m.last_send_time.count(1));
  // A second delete of the same id changes nothing.
  EXPECT_EQ(0, m.del_block_by_id(1));
  EXPECT_EQ(0, m.get_length());
}

TEST(UnackedBlocks, CarryUnknownIdLeavesLockFree) {
  UnackBlockManager m;
  EXPECT_EQ(nullptr, m.carry_block_by_id(42));
  EXPECT_TRUE(m.mLock.try_lock());  // would fail if carry had kept the lock
  m.mLock.unlock();
  EXPECT_EQ(0, m.get_length());
}

TEST(UnackedBlocks, CarryHeldIdKeepsLockUntilUnlock) {
  UnackBlockManager m;
  m.add_block(make_block(3, "abc", 16, 1));
  Block* b = m.carry_block_by_id(3);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(3, b->blockid);
  // Another thread cannot take the lock while the block is carried.
  bool other_got_lock = true;
  std::thread([&] {
    other_got_lock = m.mLock.try_lock();
    if (other_got_lock) m.mLock.unlock();
  }).join();
  EXPECT_FALSE(other_got_lock);
  m.last_send_time[3] = 5;  // the supervisor restamps under the carried lock
  m.unlock_block();
  EXPECT_EQ(5, m.last_send_time[3]);
  EXPECT_EQ(1, m.get_length());
  m.del_block_by_id(3);
}

TEST(UnackedBlocks, ZeroLengthBlockHasNoDataAndStillWorks) {
  UnackBlockManager m;
  Block* b = new Block(9, "ignored", 0, 0, 0);
  EXPECT_EQ(nullptr, b->data);
  m.add_block(b);
  EXPECT_EQ(1, m.get_length());
  m.del_block_by_id(9);
  EXPECT_EQ(0, m.get_length());
}

// An INSERT that failed used to hand out the previous id: the block filed
// under it first was overwritten and leaked. ASan's leak check pins this.
TEST(UnackedBlocks, OverwrittenIdReleasesEarlierBlock) {
  UnackBlockManager m;
  m.add_block(make_block(5, "first"));
  m.add_block(make_block(5, "second!"));
  EXPECT_EQ(1, m.get_length());
  Block* b = m.carry_block_by_id(5);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(7, b->datalength);
  m.unlock_block();
  m.del_block_by_id(5);
}

TEST(UnackedBlocks, AddOnOneThreadSeenByAnother) {
  UnackBlockManager m;
  std::thread([&] { m.add_block(make_block(11, "x")); }).join();
  EXPECT_EQ(1, m.get_length());
  m.del_block_by_id(11);
}
