#include "agent/network/replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/reply_image.h"
#include "proto/wire_constants.h"
#include "support/ledger_lock.h"
#include "support/log_env.h"
#include "support/transfer_fixture.h"

namespace {

void deliver(int32_t type, int32_t devno, int64_t offset, int32_t size) {
  unsigned char image[kReplyImageSize];
  write_reply_image(type, devno, offset, size, image);
  on_msg_received(nullptr, image, kReplyImageSize);
}

reply_record rec(int type, int64_t offset) {
  reply_record r{};
  r.type = type;
  r.offset = offset;
  return r;
}

}  // namespace

TEST(Replies, ClassifyByTypeAndBinlogLimit) {
  const int64_t limit = bf_proto::kBinlogLimit;
  struct { const char* name; reply_record r; reply_kind_t want; } cases[] = {
      {"type 0 acknowledges", rec(0, 5), REPLY_ACK},
      {"type 7 acknowledges too", rec(7, 5), REPLY_ACK},
      {"negative type acknowledges", rec(-1, 5), REPLY_ACK},
      {"binlog at the limit", rec(1, limit), REPLY_BINLOG_OK},
      {"binlog one byte above", rec(1, limit + 1), REPLY_BINLOG_FULL},
      {"durability confirmed", rec(2, 0), REPLY_FSYNC_DONE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, classify_reply(c.r));
  }
}

TEST(RepliesDeathTest, BinlogAboveLimitExitsZero) {
  EXPECT_EXIT(deliver(1, 0, bf_proto::kBinlogLimit + 1, 0), ::testing::ExitedWithCode(0), "");
}

class RepliesLedger : public TransferFixture {
 protected:
  int hold(int devno, int64_t offset, int size) {
    int id = insert_row(devno, offset, size);
    std::string bytes(static_cast<size_t>(size), 'x');
    unacker->add_block(new Block(id, bytes.data(), size, offset, devno));
    return id;
  }
};

// Acknowledgements (type 0) against held blocks and rows left by earlier runs.
TEST_F(RepliesLedger, AckDropsHeldBlocksAndMarksRows) {
  struct position_t {
    int devno;
    int64_t offset;
    int size;
  };
  struct {
    const char* name;
    std::vector<position_t> earlier_rows;  // left by an earlier run, never held
    std::vector<position_t> held;
    std::vector<position_t> acks;
    int held_after;
    int64_t unacked_bytes;
    int64_t acked_bytes;
  } cases[] = {
      {"ack drops the held block and marks its row",
       {}, {{0, 8388608, 100}, {0, 0, 100}}, {{0, 8388608, 100}}, 1, 100, 100},
      {"repeated ack changes nothing more", {}, {{1, 0, 64}}, {{1, 0, 64}, {1, 0, 64}}, 0, 0, 64},
      {"ack also marks an earlier run's row at the same position",
       {{0, 0, 64}}, {{0, 0, 64}}, {{0, 0, 64}}, 0, 0, 128},
      {"ack for another size or device drops nothing",
       {}, {{0, 0, 64}}, {{0, 0, 65}, {1, 0, 64}}, 1, 64, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_held_blocks();
    ASSERT_EQ(0, delete_all_rows());
    for (const position_t& p : c.earlier_rows) insert_row(p.devno, p.offset, p.size, "111");
    for (const position_t& p : c.held) hold(p.devno, p.offset, p.size);
    for (const position_t& p : c.acks) deliver(0, p.devno, p.offset, p.size);
    EXPECT_EQ(c.held_after, unacker->get_length());
    EXPECT_EQ(c.unacked_bytes, count_unack_block());
    EXPECT_EQ(c.acked_bytes, get_sent_block_size());
  }
}

TEST_F(RepliesLedger, RejectedImageIsIgnored) {
  hold(0, 0, 64);
  unsigned char image[kReplyImageSize + 1];
  write_reply_image(0, 0, 0, 64, image);
  image[kReplyImageSize] = 0;
  // One byte too many: the decoder rejects it and nothing is acted on.
  on_msg_received(nullptr, image, kReplyImageSize + 1);
  // Not an image at all.
  char junk[] = "ctlEndIncremental";
  on_msg_received(nullptr, junk, sizeof junk);
  EXPECT_EQ(1, unacker->get_length());
  EXPECT_EQ(64, count_unack_block());
}

TEST_F(RepliesLedger, DurabilityConfirmationSetsFlagOnly) {
  server_incremental_data_fsync = false;
  hold(0, 0, 64);
  deliver(2, 0, 0, 64);
  EXPECT_TRUE(server_incremental_data_fsync.load());
  EXPECT_EQ(1, unacker->get_length());
  server_incremental_data_fsync = false;
}

TEST_F(RepliesLedger, BinlogBelowLimitChangesNothing) {
  hold(0, 0, 64);
  deliver(1, 0, bf_proto::kBinlogLimit, 64);
  EXPECT_EQ(1, unacker->get_length());
  EXPECT_EQ(64, count_unack_block());
}

TEST_F(RepliesLedger, WaitEndsWhenLedgerHasNoUnackedBytes) {
  all_done = false;
  incremental_mode = 0;
  wait_all_block_is_ack();  // nothing open: returns after one second
  EXPECT_TRUE(all_done.load());
  all_done = false;
}

// Another process (a one-shot command, a copy of data.db being taken) holds
// the ledger's write lock while acknowledgements arrive.
class RepliesBusyLedger : public RepliesLedger {
 protected:
  void SetUp() override {
    RepliesLedger::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override {
    unlock();
    RepliesLedger::TearDown();
  }
  void lock() { other_ = std::make_unique<LedgerLock>(dir_ + "data.db"); }
  void unlock() {
    if (other_) other_->release();
  }
  std::unique_ptr<LedgerLock> other_;
};

TEST_F(RepliesBusyLedger, AckOutlastsABriefLock) {
  hold(0, 0, 64);
  lock();
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    unlock();
  });
  size_t mark = log_mark();
  deliver(0, 0, 0, 64);
  release.join();
  EXPECT_EQ(0, unacker->get_length());
  EXPECT_EQ(0, count_unack_block());
  EXPECT_NE(std::string::npos, log_since(mark).find("acknowledgement UPDATE failed for disk 0 offset 0 (attempt 1 of 5)"));
}

// Nothing could ever resend the block or finish the run: stop, and say why.
TEST_F(RepliesBusyLedger, AckThatCannotBeRecordedEndsWithStatus1) {
  hold(0, 0, 64);
  lock();
  size_t mark = log_mark();
  EXPECT_EXIT(deliver(0, 0, 0, 64), ::testing::ExitedWithCode(1), "");
  std::string log = log_since(mark);
  EXPECT_NE(std::string::npos, log.find("(attempt 5 of 5)"));
  EXPECT_NE(std::string::npos,
            log.find("the ledger cannot be written; stopping: the acknowledgement of disk 0 offset 0 cannot be recorded"));
  unlock();
  EXPECT_EQ(64, count_unack_block());  // the row was never marked
}

TEST_F(RepliesLedger, WaitGivesUpOnAnUnreadableLedger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  size_t mark = log_mark();
  EXPECT_EXIT(
      {
        close_database();  // every look now fails
        wait_for_no_unacked_bytes(2);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(std::string::npos, log_since(mark).find("the ledger cannot be read for 2 s; stopping"));
}
