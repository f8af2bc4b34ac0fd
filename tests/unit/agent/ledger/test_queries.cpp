// The ledger queries on T_BLOCK: duplicate checks, acknowledgements, sums,
// deletions, hostile addresses and concurrent inserts, each on a fresh ledger.
#include "agent/ledger/queries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/ledger/store.h"
#include "agent/run_state.h"
#include "support/ledger_lock.h"
#include "support/ledger_fixture.h"
#include "support/log_env.h"

namespace {

const int kBlock = 8388608;
const int kMiB = 1048576;

class LedgerQueries : public LedgerFixture {};

}  // namespace

TEST_F(LedgerQueries, DuplicateCheckJudgesTheNewestRow) {
  // Steps at device 1, offset 8 MiB, one block: "+H" inserts a row with hash H
  // for this server, "+H@other" for another server, "ack" acknowledges the
  // position for this server; then the block with hash `query` is checked.
  struct {
    const char* name;
    std::vector<std::string> steps;
    const char* query;
    int expected;
  } cases[] = {
      {"never sent", {}, "A", 0},
      {"sent, never acknowledged", {"+A"}, "A", 0},
      {"acknowledged, same content", {"+A", "ack"}, "A", 1},
      {"acknowledged, other content", {"+A", "ack"}, "B", 2},
      {"A then B acknowledged, A again", {"+A", "ack", "+B", "ack"}, "A", 2},
      {"A then B acknowledged, B again", {"+A", "ack", "+B", "ack"}, "B", 1},
      {"A acknowledged, B sent and lost, A again", {"+A", "ack", "+B"}, "A", 2},
      {"A acknowledged, B sent and lost, B again", {"+A", "ack", "+B"}, "B", 2},
      {"acknowledged by another server only", {"+A@other", "ack@other"}, "A", 0},
  };
  create_schema();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, delete_all_rows());
    for (const std::string& step : c.steps) {
      bool other = step.find("@other") != std::string::npos;
      remote_ip = other ? "10.0.0.6" : kServer;
      if (step[0] == '+')
        insert(1, kBlock, kBlock, step.substr(1, 1).c_str());
      else
        ASSERT_EQ(0, ack_block_rows(1, kBlock, kBlock));
    }
    remote_ip = kServer;
    EXPECT_EQ(c.expected, block_is_sent_and_ack(1, kBlock, kBlock, c.query));
    // A shorter block at the same offset overlaps the rows without being
    // them: never skipped. A block after them does not overlap at all.
    EXPECT_EQ(c.expected == 0 ? 0 : 2, block_is_sent_and_ack(1, kBlock, 4096, c.query));
    EXPECT_EQ(0, block_is_sent_and_ack(1, 2 * kBlock, kBlock, c.query));
  }
}

TEST_F(LedgerQueries, FailedQueriesReportMinusOne) {
  // No schema: the file a one-shot command leaves behind.
  int id = 42;
  EXPECT_EQ(-1, block_is_sent_and_ack(0, 0, kBlock, "1"));
  EXPECT_EQ(-1, insert_block_row(0, 0, kBlock, "1", &id));
  EXPECT_EQ(42, id);
  EXPECT_EQ(-1, ack_block_rows(0, 0, kBlock));
  EXPECT_EQ(-1, delete_all_rows());
  EXPECT_EQ(0, ledger_has_table());
}

TEST_F(LedgerQueries, FailedInsertLeavesIdUntouched) {
  create_schema();
  int first = insert(0, 0, kBlock, "1");
  EXPECT_GT(first, 0);
  EXPECT_EQ(first + 1, insert(0, kBlock, kBlock, "2"));
  sql_exec("DROP TABLE T_BLOCK");
  ASSERT_EQ(0, ledger_has_table());
  int id = 42;
  EXPECT_EQ(-1, insert_block_row(0, 2 * kBlock, kBlock, "3", &id));
  EXPECT_EQ(42, id);
}

TEST_F(LedgerQueries, SumsOnEmptyMissingAndFilledTables) {
  size_t log_before = log_mark();
  EXPECT_EQ(-1, get_sent_block_size());
  EXPECT_EQ(-1, count_unack_block());
  std::string log = log_since(log_before);
  EXPECT_NE(std::string::npos, log.find("get_sent_block_size:"));
  EXPECT_NE(std::string::npos, log.find("-| get_sent_block_size error\n"));
  EXPECT_NE(std::string::npos, log.find("count_unack_block:"));
  EXPECT_NE(std::string::npos, log.find("-| count_unack_block error\n"));

  create_schema();
  EXPECT_EQ(0, get_sent_block_size());
  EXPECT_EQ(0, count_unack_block());

  insert(0, 0, kBlock, "1");
  insert(0, kBlock, 4096, "2");
  insert(1, 0, kBlock, "3");
  ASSERT_EQ(0, ack_block_rows(0, 0, kBlock));
  remote_ip = "10.0.0.6";  // the sums count every server's rows
  insert(2, 0, 512, "4");
  ASSERT_EQ(0, ack_block_rows(2, 0, 512));
  insert(2, 512, 100, "5");
  EXPECT_EQ(int64_t{kBlock} + 512, get_sent_block_size());
  EXPECT_EQ(int64_t{4096} + kBlock + 100, count_unack_block());
}

TEST_F(LedgerQueries, AcknowledgementFlipsEveryRowOfThisServerAtThePosition) {
  create_schema();
  insert(3, kBlock, kBlock, "1");
  insert(3, kBlock, kBlock, "2");  // a second copy at the same position
  insert(3, 0, kBlock, "3");       // another position
  insert(3, kBlock, 4096, "4");    // another size
  remote_ip = "10.0.0.6";
  insert(3, kBlock, kBlock, "5");  // another server
  remote_ip = kServer;
  ASSERT_EQ(0, ack_block_rows(3, kBlock, kBlock));
  EXPECT_EQ("1,1,0,0,0", scalar("SELECT group_concat(ACK) FROM (SELECT ACK FROM T_BLOCK ORDER BY ID)"));
}

TEST_F(LedgerQueries, UnackedRowsOfADevice) {
  size_t log_before = log_mark();
  EXPECT_TRUE(get_unack_block(0, kServer).empty());  // no table
  EXPECT_NE(std::string::npos, log_since(log_before).find("get_unack_block:"));
  EXPECT_NE(std::string::npos, log_since(log_before).find("-| count_unack_block error"));

  create_schema();
  log_before = log_mark();
  EXPECT_TRUE(get_unack_block(0, kServer).empty());
  EXPECT_EQ("", log_since(log_before));  // nothing to report

  int a = insert(0, 0, kBlock, "1");
  int b = insert(0, 3 * int64_t{kBlock}, 4096, "2");
  insert(0, kBlock, kBlock, "3");
  ASSERT_EQ(0, ack_block_rows(0, kBlock, kBlock));
  insert(1, 0, kBlock, "4");  // another device
  remote_ip = "10.0.0.6";
  insert(0, 5 * int64_t{kBlock}, kBlock, "5");  // another server
  auto rows = get_unack_block(0, kServer);
  std::set<std::tuple<int64_t, int64_t, int64_t>> got(rows.begin(), rows.end());
  std::set<std::tuple<int64_t, int64_t, int64_t>> want = {
      {kBlock, 0, a}, {4096, 3 * int64_t{kBlock}, b}};
  EXPECT_EQ(want, got);
  EXPECT_EQ(2u, rows.size());
}

// A run killed before its acknowledgements came leaves rows at ACK 0. The
// next run marks them abandoned: nothing waits for them or resends them, but
// they stay newer than the acknowledged rows they overlap, whose bytes the
// server may no longer hold.
TEST_F(LedgerQueries, AbandonedRowsAreKeptAndForceAResend) {
  create_schema();
  insert(0, 0, kBlock, "A");  // position 0: A acknowledged, then B lost
  ASSERT_EQ(0, ack_block_rows(0, 0, kBlock));
  insert(0, 0, kBlock, "B");
  insert(0, kBlock, kBlock, "C");  // position 1: acknowledged only
  ASSERT_EQ(0, ack_block_rows(0, kBlock, kBlock));
  insert(0, 2 * int64_t{kBlock}, kBlock, "D");  // position 2: lost only
  insert(0, 3 * int64_t{kBlock} + kMiB, kBlock, "E");  // straddles positions 3 and 4
  remote_ip = "10.0.0.6";
  insert(0, 0, kBlock, "F");  // another server's lost row at position 0
  remote_ip = kServer;
  const int64_t unacked_before = count_unack_block();
  const int64_t sent_before = get_sent_block_size();

  ASSERT_EQ(0, abandon_unacked_rows(kServer));
  EXPECT_EQ("A:1,B:-1,C:1,D:-1,E:-1,F:0",
            scalar("SELECT group_concat(HASH || ':' || ACK) FROM (SELECT * FROM T_BLOCK ORDER BY ID)"));
  // Nothing of this server is left to wait for or to resend.
  EXPECT_EQ(unacked_before - 3 * int64_t{kBlock}, count_unack_block());
  EXPECT_EQ(sent_before, get_sent_block_size());
  EXPECT_TRUE(get_unack_block(0, kServer).empty());
  std::vector<int> ids;
  ASSERT_EQ(0, unacked_row_ids_at(0, 0, kBlock, &ids));
  EXPECT_TRUE(ids.empty());

  // Every block an abandoned row overlaps is sent again, whatever its hash.
  EXPECT_EQ(2, block_is_sent_and_ack(0, 0, kBlock, "A"));
  EXPECT_EQ(2, block_is_sent_and_ack(0, 0, kBlock, "B"));
  EXPECT_EQ(1, block_is_sent_and_ack(0, kBlock, kBlock, "C"));
  EXPECT_NE(1, block_is_sent_and_ack(0, 2 * int64_t{kBlock}, kBlock, "D"));
  EXPECT_NE(1, block_is_sent_and_ack(0, 3 * int64_t{kBlock}, kBlock, "E"));
  EXPECT_NE(1, block_is_sent_and_ack(0, 4 * int64_t{kBlock}, kBlock, "E"));

  // A fresh acknowledged row at the position is the newest again; the
  // acknowledgement leaves the abandoned row's mark alone.
  insert(0, 0, kBlock, "A");
  ASSERT_EQ(0, ack_block_rows(0, 0, kBlock));
  EXPECT_EQ(1, block_is_sent_and_ack(0, 0, kBlock, "A"));
  EXPECT_EQ("-1", scalar("SELECT ACK FROM T_BLOCK WHERE HASH='B'"));
  ASSERT_EQ(0, delete_other_servers_rows(kServer));
  EXPECT_EQ(0, count_unack_block());
}

// The content of a volume goes A -> B -> A while it is read at other offsets
// in the middle run (unmounted, read raw), and that run is killed before any
// acknowledgement: B may be in the image, so A must not be skipped.
TEST_F(LedgerQueries, KilledMiddleRunOfAnotherPlanForcesTheResend) {
  create_schema();
  insert(1, 8 * kMiB, kBlock, "A");  // run 1: the volume's block, acknowledged
  ASSERT_EQ(0, ack_block_rows(1, 8 * kMiB, kBlock));
  insert(1, 5 * kMiB, kBlock, "B");  // run 2: the raw block over it, never acknowledged
  ASSERT_EQ(0, abandon_unacked_rows(kServer));  // run 3 starts
  EXPECT_EQ(2, block_is_sent_and_ack(1, 8 * kMiB, kBlock, "A"));
}

TEST_F(LedgerQueries, DeleteOtherServersAndDeleteAll) {
  create_schema();
  insert(0, 0, kBlock, "1");
  remote_ip = "10.0.0.6";
  insert(0, 0, kBlock, "2");
  remote_ip = "::1";
  insert(0, 0, kBlock, "3");
  ASSERT_EQ(0, delete_other_servers_rows(kServer));
  EXPECT_EQ(kServer, scalar("SELECT group_concat(REMOTE_ID) FROM T_BLOCK"));
  ASSERT_EQ(0, delete_all_rows());
  EXPECT_EQ("0", scalar("SELECT count(*) FROM T_BLOCK"));
}

TEST_F(LedgerQueries, AddressWithQuotesIsStoredAndMatchedVerbatim) {
  create_schema();
  const char* hostile = "10.0.0.5' OR '1'='1";
  remote_ip = kServer;
  insert(0, 0, kBlock, "plain");
  remote_ip = hostile;
  int id = insert(0, 0, kBlock, "quoted");
  EXPECT_EQ(0, block_is_sent_and_ack(0, 0, kBlock, "quoted"));
  ASSERT_EQ(0, ack_block_rows(0, 0, kBlock));
  EXPECT_EQ(1, block_is_sent_and_ack(0, 0, kBlock, "quoted"));
  EXPECT_EQ(hostile, scalar("SELECT REMOTE_ID FROM T_BLOCK WHERE ID=" + std::to_string(id)));
  remote_ip = kServer;
  EXPECT_EQ(0, block_is_sent_and_ack(0, 0, kBlock, "plain"));  // its row was not flipped

  ASSERT_EQ(0, delete_other_servers_rows("x'); DROP TABLE T_BLOCK; --"));
  EXPECT_EQ(1, ledger_has_table());
  EXPECT_EQ("0", scalar("SELECT count(*) FROM T_BLOCK"));
  remote_ip = hostile;
  insert(0, 0, kBlock, "again");
  ASSERT_EQ(0, delete_other_servers_rows(hostile));
  EXPECT_EQ("1", scalar("SELECT count(*) FROM T_BLOCK"));
  EXPECT_EQ(0, abandon_unacked_rows(hostile));
  EXPECT_EQ("-1", scalar("SELECT group_concat(ACK) FROM T_BLOCK"));
}

TEST_F(LedgerQueries, ConcurrentInsertsEachGetTheirOwnId) {
  create_schema();
  const int kThreads = 3, kRows = 200;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &ids] {
      for (int i = 0; i < kRows; i++) {
        int64_t offset = (int64_t{t} * kRows + i) * kBlock;
        std::string hash = std::to_string(offset);
        int id = -1;
        if (insert_block_row(t, offset, kBlock, hash.c_str(), &id) == 0) ids[t].push_back(id);
        block_is_sent_and_ack(t, offset, kBlock, hash.c_str());
        if (i % 2) ack_block_rows(t, offset, kBlock);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(size_t{kRows}, ids[t].size());
    for (int i = 0; i < kRows; i++) {
      int64_t offset = (int64_t{t} * kRows + i) * kBlock;
      EXPECT_EQ(std::to_string(offset),
                scalar("SELECT HASH FROM T_BLOCK WHERE ID=" + std::to_string(ids[t][i])));
    }
  }
  EXPECT_EQ(int64_t{kThreads} * kRows / 2 * kBlock, count_unack_block());
}

namespace {

// One acknowledged or lost row of an earlier run: (offset, size, hash, acked).
struct row_t {
  int64_t offset;
  int size;
  const char* hash;
  bool acked;
};

}  // namespace

// A block may be skipped only when the newest row of this server and device
// that overlaps any of its bytes is exactly this block, acknowledged, with its
// hash. Rows are given oldest first; the block asked about is always
// [8 MiB, 16 MiB) with hash "A".
TEST_F(LedgerQueries, DuplicateCheckJudgesTheNewestOverlappingRow) {
  struct {
    const char* name;
    std::vector<row_t> rows;
    int expected;
  } cases[] = {
      {"identical row acknowledged", {{8 * kMiB, kBlock, "A", true}}, 1},
      {"identical row, other content", {{8 * kMiB, kBlock, "B", true}}, 2},
      {"contained: a newer small row inside the block",
       {{8 * kMiB, kBlock, "A", true}, {9 * kMiB, 4096, "X", true}}, 2},
      {"straddling the start (volume read raw in between)",
       {{8 * kMiB, kBlock, "A", true}, {1 * kMiB, kBlock, "X", true}}, 2},
      {"straddling the end",
       {{8 * kMiB, kBlock, "A", true}, {15 * kMiB, kBlock, "X", true}}, 2},
      {"straddling row older than the identical one",
       {{1 * kMiB, kBlock, "X", true}, {8 * kMiB, kBlock, "A", true}}, 1},
      {"A, straddling B, A again: the newest is A itself",
       {{8 * kMiB, kBlock, "A", true}, {9 * kMiB, kBlock, "B", true}, {8 * kMiB, kBlock, "A", true}}, 1},
      {"touching rows do not overlap",
       {{8 * kMiB, kBlock, "A", true}, {0, kBlock, "X", true}, {16 * kMiB, kBlock, "Y", true}}, 1},
      {"newest overlapping row never acknowledged",
       {{8 * kMiB, kBlock, "A", true}, {12 * kMiB, 4096, "X", false}}, 2},
      {"only rows that do not overlap", {{0, kBlock, "A", true}, {16 * kMiB, kBlock, "A", true}}, 0},
      {"only a row of another device overlaps", {}, 0},
  };
  create_schema();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, delete_all_rows());
    for (const row_t& r : c.rows) {
      insert(1, r.offset, r.size, r.hash);
      if (r.acked) {
        ASSERT_EQ(0, ack_block_rows(1, r.offset, r.size));
      }
    }
    insert(2, 9 * kMiB, 4096, "X");  // another device never counts
    ASSERT_EQ(0, ack_block_rows(2, 9 * kMiB, 4096));
    EXPECT_EQ(c.expected, block_is_sent_and_ack(1, 8 * kMiB, kBlock, "A"));
  }
}

// A disk added between runs shifts device numbers: the same device number
// then names another disk, whose rows must not let this one's blocks be skipped.
TEST_F(LedgerQueries, RowsOfAnotherServerNeverCount) {
  create_schema();
  insert(0, 0, kBlock, "A");
  ASSERT_EQ(0, ack_block_rows(0, 0, kBlock));
  remote_ip = "10.0.0.6";
  insert(0, kMiB, kBlock, "B");
  ASSERT_EQ(0, ack_block_rows(0, kMiB, kBlock));
  remote_ip = kServer;
  EXPECT_EQ(1, block_is_sent_and_ack(0, 0, kBlock, "A"));
}

TEST_F(LedgerQueries, UnackedIdsAtAPosition) {
  create_schema();
  int a = insert(4, 0, kBlock, "1");
  int b = insert(4, 0, kBlock, "2");
  insert(4, 0, 4096, "3");        // another size
  insert(4, kBlock, kBlock, "4");  // another offset
  int acked = insert(5, 0, kBlock, "5");
  ASSERT_EQ(0, ack_block_rows(5, 0, kBlock));
  std::vector<int> ids = {99};
  ASSERT_EQ(0, unacked_row_ids_at(4, 0, kBlock, &ids));
  EXPECT_EQ((std::vector<int>{a, b}), ids);
  ASSERT_EQ(0, unacked_row_ids_at(5, 0, kBlock, &ids));
  EXPECT_TRUE(ids.empty()) << "row " << acked << " is acknowledged";
  close_database();
  EXPECT_EQ(-1, unacked_row_ids_at(4, 0, kBlock, &ids));
  EXPECT_TRUE(ids.empty());
}

TEST_F(LedgerQueries, NewestAcknowledgedRowPerPosition) {
  std::vector<ledger_row_t> rows;
  ASSERT_EQ(0, newest_acked_rows(&rows));  // no table yet: nothing sent
  EXPECT_TRUE(rows.empty());
  create_schema();
  insert(1, kBlock, kBlock, "11");
  ASSERT_EQ(0, ack_block_rows(1, kBlock, kBlock));
  int newer = insert(1, kBlock, kBlock, "18446744073709551615");
  ASSERT_EQ(0, ack_block_rows(1, kBlock, kBlock));
  insert(1, 0, kBlock, "7");  // never acknowledged: not listed
  int first = insert(0, 0, 4096, "255");
  ASSERT_EQ(0, ack_block_rows(0, 0, 4096));
  ASSERT_EQ(0, newest_acked_rows(&rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(0, rows[0].devno);
  EXPECT_EQ(first, rows[0].id);
  EXPECT_EQ(255u, rows[0].hash);
  EXPECT_EQ(1, rows[1].devno);
  EXPECT_EQ(int64_t{kBlock}, rows[1].offset);
  EXPECT_EQ(kBlock, rows[1].size);
  EXPECT_EQ(newer, rows[1].id);
  EXPECT_EQ(UINT64_MAX, rows[1].hash);
  EXPECT_EQ(kServer, rows[1].server);
}

TEST_F(LedgerQueries, UnacknowledgedRowsAreTheWaitingAndTheAbandoned) {
  std::vector<ledger_row_t> rows;
  ASSERT_EQ(0, unacknowledged_rows(&rows));  // no table yet
  EXPECT_TRUE(rows.empty());
  create_schema();
  int abandoned = insert(1, kBlock, kBlock, "5");
  ASSERT_EQ(0, abandon_unacked_rows(kServer));
  insert(1, 0, kBlock, "6");
  ASSERT_EQ(0, ack_block_rows(1, 0, kBlock));  // acknowledged: not listed
  int waiting = insert(0, 2 * int64_t{kBlock}, 4096, "7");
  remote_ip = "10.0.0.6";
  int other = insert(0, 0, kBlock, "8");
  ASSERT_EQ(0, unacknowledged_rows(&rows));
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(other, rows[0].id);
  EXPECT_EQ("10.0.0.6", rows[0].server);
  EXPECT_EQ(waiting, rows[1].id);
  EXPECT_EQ(4096, rows[1].size);
  EXPECT_EQ(7u, rows[1].hash);
  EXPECT_EQ(abandoned, rows[2].id);
  EXPECT_EQ(int64_t{kBlock}, rows[2].offset);
  close_database();
  EXPECT_EQ(-1, unacknowledged_rows(&rows));
  EXPECT_TRUE(rows.empty());
}

// The manifest reads the ledger twice; a transfer writing meanwhile must not
// make the two reads disagree.
TEST_F(LedgerQueries, ReadTransactionSeesOneStateOfTheLedger) {
  create_schema();
  insert(0, 0, kBlock, "1");
  ASSERT_EQ(0, ledger_read_begin());
  std::vector<ledger_row_t> rows;
  ASSERT_EQ(0, unacknowledged_rows(&rows));
  EXPECT_EQ(1u, rows.size());
  sqlite3* writer = nullptr;  // another process's connection, as a transfer has
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "data.db").c_str(), &writer));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(writer,
                                    "INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, REMOTE_ID) "
                                    "VALUES (0, 8388608, 8388608, 0, '2', '10.0.0.5')",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(writer);
  ASSERT_EQ(0, unacknowledged_rows(&rows));
  EXPECT_EQ(1u, rows.size());
  ASSERT_EQ(0, ledger_read_end());
  ASSERT_EQ(0, unacknowledged_rows(&rows));
  EXPECT_EQ(2u, rows.size());
}

TEST_F(LedgerQueries, ForgetPositionsDeletesExactlyThoseRows) {
  create_schema();
  insert(0, 0, kBlock, "1");
  insert(0, 0, kBlock, "2");  // an older copy at the same position goes too
  insert(0, kBlock, kBlock, "3");
  insert(0, 0, 4096, "4");     // same offset, other size: stays
  remote_ip = "10.0.0.6";
  insert(1, 0, kBlock, "5");   // any server's row at a named position goes
  remote_ip = kServer;
  int64_t deleted = -1;
  ASSERT_EQ(0, forget_positions({{0, 0, kBlock}, {1, 0, kBlock}, {7, 0, kBlock}}, &deleted));
  EXPECT_EQ(3, deleted);
  EXPECT_EQ("3,4", scalar("SELECT group_concat(HASH) FROM (SELECT HASH FROM T_BLOCK ORDER BY ID)"));
}

TEST_F(LedgerQueries, ForgetIsAllOrNothing) {
  create_schema();
  insert(0, 0, kBlock, "1");
  // Another connection holds the write lock: nothing may be deleted.
  LedgerLock other(dir_ + "data.db");
  int64_t deleted = -1;
  EXPECT_EQ(-1, forget_positions({{0, 0, kBlock}}, &deleted));
  EXPECT_EQ(0, deleted);
  other.release();
  EXPECT_EQ("1", scalar("SELECT count(*) FROM T_BLOCK"));
}

TEST_F(LedgerQueries, ForgetOnALedgerWithoutTable) {
  int64_t deleted = -1;
  EXPECT_EQ(0, forget_positions({{0, 0, kBlock}}, &deleted));  // nothing was ever recorded
  EXPECT_EQ(0, deleted);
}
