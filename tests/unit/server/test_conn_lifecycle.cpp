// The reply-progress deadline of a connection, with the time given: a peer
// that sends but never takes its replies is caught once they have waited the
// deadline without one being written; a peer that takes them, however
// slowly, is not.
#include <gtest/gtest.h>

#include <vector>

#include "server/conn_lifecycle.h"

namespace {

constexpr uint64_t kLimitMs = 10000;

// One look of the periodic check: the connection's state then, and what the
// check must say.
struct look_t {
  uint64_t now_ms;
  int pending;       // replies waiting to be written
  uint64_t written;  // replies written so far
  bool stuck;
};

struct case_t {
  const char* name;
  std::vector<look_t> looks;
};

TEST(ConnRepliesStuck, TableOfLooks) {
  const case_t cases[] = {
      {"no reply waits, however long", {{1000, 0, 0, false}, {60000, 0, 0, false}}},
      {"replies never taken",
       {{1000, 3, 0, false}, {10999, 3, 0, false}, {11000, 3, 0, true}, {12000, 3, 0, true}}},
      {"one reply written now and then restarts the wait",
       {{1000, 5, 0, false}, {10000, 5, 1, false}, {19999, 4, 1, false}, {20000, 4, 2, false},
        {29999, 4, 2, false}, {30000, 4, 2, true}}},
      {"a wait that emptied starts anew when replies wait again",
       {{1000, 2, 0, false}, {9000, 0, 2, false}, {10000, 1, 2, false}, {19999, 1, 2, false},
        {20000, 1, 2, true}}},
      {"replies first seen late are given the whole deadline",
       {{50000, 0, 7, false}, {51000, 9, 7, false}, {60999, 9, 7, false}, {61000, 9, 7, true}}},
      {"a clock starting at zero", {{0, 1, 0, false}, {kLimitMs, 1, 0, true}}},
  };
  for (const case_t& tc : cases) {
    SCOPED_TRACE(tc.name);
    conn_t c;
    for (const look_t& l : tc.looks) {
      SCOPED_TRACE(l.now_ms);
      c.pending_replies = l.pending;
      c.replies_written = l.written;
      EXPECT_EQ(l.stuck, conn_replies_stuck(&c, l.now_ms, kLimitMs));
    }
  }
}

}  // namespace
