// The agent's packing step: a block becomes a message on the wait list and
// the compression ratio is logged; a block that cannot be built queues nothing.
#include "agent/network/block_packing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/network/waitlist.h"
#include "support/log_env.h"

namespace {

// The agent's queueing step; each test reads only what it logged itself and
// leaves the wait list empty.
class BlockQueueing : public ::testing::Test {
 protected:
  void SetUp() override { log_start_ = log_mark(); }
  void TearDown() override {
    char* buf;
    int size;
    while (pop_data_from_waitlist(&buf, &size) == 0) free(buf);
  }
  std::string last_ratio_line() const {
    std::string text = log_since(log_start_);
    size_t at = text.rfind("compress ratio: ");
    if (at == std::string::npos) return std::string();
    return text.substr(at, text.find('\n', at) - at);
  }
  size_t log_start_ = 0;
};

TEST_F(BlockQueueing, ZeroBlockQueuesASmallMessageAndLogsRatioZero) {
  std::vector<char> zeros(8388608, 0);
  EXPECT_EQ(0, send_block_to_queue(nullptr, 1, 8388608, zeros.data(), 8388608));
  ASSERT_EQ(1u, get_waitlist_size());
  char* msg = nullptr;
  int size = 0;
  ASSERT_EQ(0, pop_data_from_waitlist(&msg, &size));
  EXPECT_LT(size, 4096);
  EXPECT_EQ(0, memcmp(msg, "abc\x28\xB5\x2F\xFD", 7));
  free(msg);
  EXPECT_EQ("compress ratio: 0%", last_ratio_line());
}

TEST_F(BlockQueueing, IncompressibleBlockLogs99) {
  std::vector<char> noise(8388608);
  uint64_t x = 88172645463325252ULL;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  EXPECT_EQ(0, send_block_to_queue(nullptr, 0, 0, noise.data(), 8388608));
  EXPECT_EQ(1u, get_waitlist_size());
  EXPECT_EQ("compress ratio: 99%", last_ratio_line());
}

TEST_F(BlockQueueing, EmptyBlockQueuesNothing) {
  char byte = 0;
  EXPECT_EQ(0, send_block_to_queue(nullptr, 0, 0, &byte, 0));
  EXPECT_EQ(0u, get_waitlist_size());
  EXPECT_NE(std::string::npos, log_since(log_start_).find("not built"));
}

}  // namespace
