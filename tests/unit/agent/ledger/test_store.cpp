// The ledger store: opening data.db (and refusing to), the schema and its
// pragmas, constant statements and the cache flush. Failures are logged, so
// the tests read the log as well.
#include "agent/ledger/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/ledger/queries.h"
#include "support/ledger_fixture.h"
#include "support/log_env.h"

namespace {

// Passed as the size argument to insert and block_is_sent_and_ack; 8388608 is 8 × 1024 × 1024.
const int kBlock = 8388608;

// An empty subclass that only names the suite; the database helpers, dir_ and g_db setup come from
// LedgerFixture.
class LedgerStore : public LedgerFixture {};

}  // namespace

TEST_F(LedgerStore, NewFileGetsTableAndIndexes) {
  // The log mark is taken first so the search below sees only lines this test produced.
  size_t log_before = log_mark();
  create_schema();
  EXPECT_EQ("T_BLOCK", scalar("SELECT name FROM sqlite_master WHERE type='table' AND name='T_BLOCK'"));
  EXPECT_EQ("DEVNO,OFFSET,SIZE,REMOTE_ID",
            scalar("SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info('S1') "
                   "ORDER BY seqno)"));
  EXPECT_EQ("ACK,DEVNO,REMOTE_ID",
            scalar("SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info('S2') "
                   "ORDER BY seqno)"));
  // Besides the table, create_schema must leave WAL journaling on and a positive cache_size, which
  // SQLite counts in pages.
  EXPECT_EQ("wal", scalar("PRAGMA journal_mode"));
  EXPECT_EQ("8000", scalar("PRAGMA cache_size"));
  EXPECT_EQ(std::string::npos, log_since(log_before).find("create table error"));
  // access with F_OK returns 0 only when data.db exists under dir_.
  EXPECT_EQ(0, access((dir_ + "data.db").c_str(), F_OK));
}

TEST_F(LedgerStore, SecondStartLogsCreateErrorAndKeepsRows) {
  create_schema();
  int id = insert(0, 0, kBlock, "11");
  close_database();
  // The file is reopened without creating the schema, so the next create runs against a T_BLOCK
  // that already exists.
  ASSERT_EQ(0, ensure_database(dir_.c_str()));
  size_t log_before = log_mark();
  // The duplicate create returns -1 and is logged, but it must not touch the existing row or
  // indexes.
  EXPECT_EQ(-1, create_database_if_not_exist());
  EXPECT_NE(std::string::npos,
            log_since(log_before).find("create_database_if_not_exist:"));
  // The exact log line is matched, including its prefix and trailing newline.
  EXPECT_NE(std::string::npos, log_since(log_before).find("-| ensure_database  create table error\n"));
  EXPECT_EQ("1", scalar("SELECT count(*) FROM T_BLOCK"));
  EXPECT_EQ(std::to_string(id), scalar("SELECT ID FROM T_BLOCK"));
  EXPECT_EQ("2", scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN ('S1','S2')"));
}

TEST_F(LedgerStore, OpenRefusesASecondHandleAndANullName) {
  sqlite3* same = g_db;
  // A second open while g_db is already set returns -1 and leaves the existing handle in place.
  EXPECT_EQ(-1, API_Open_Sqlite(&g_db, (dir_ + "other.db").c_str()));
  EXPECT_EQ(same, g_db);
  sqlite3* fresh = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, API_Open_Sqlite(&fresh, nullptr));
  // stdout is flushed before reading the capture so buffered printf text is included.
  fflush(stdout);
  // The message has no newline and is compared exactly, spelling as it stands.
  EXPECT_EQ("input param is invaild.", testing::internal::GetCapturedStdout());
}

TEST_F(LedgerStore, OpenFailureIsReportedAndLeavesNoHandle) {
  close_database();
  std::string missing = dir_ + "no/such/dir/";
  size_t log_before = log_mark();
  testing::internal::CaptureStdout();
  // Opening under directories that do not exist makes the open fail.
  EXPECT_EQ(-1, ensure_database(missing.c_str()));
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // The printed path shows "./data.db" appended after the given trailing slash.
  EXPECT_EQ("open " + missing + "./data.db db fail, iret is 14.\n", out);
  EXPECT_EQ(nullptr, g_db);
  EXPECT_NE(std::string::npos, log_since(log_before).find("ensure_database open sqlite error"));
  // Every query now fails instead of crashing.
  EXPECT_EQ(-1, block_is_sent_and_ack(0, 0, kBlock, "1"));
  EXPECT_EQ(-1, get_sent_block_size());
  // sql_save still returns 0 without a handle, while the queries above return -1.
  EXPECT_EQ(0, sql_save());
}

TEST_F(LedgerStore, SqlExecReturnsTheLastInsertedId) {
  create_schema();
  int id = insert(0, 0, kBlock, "1");
  // sql_exec returns the last inserted row id rather than a change count, so an UPDATE yields the
  // id of the earlier insert.
  EXPECT_EQ(id, sql_exec("UPDATE T_BLOCK SET ACK=1"));
  // A null statement also returns that same id, because the last inserted id has not changed.
  EXPECT_EQ(id, sql_exec(nullptr));
  int out = 0;
  // A null query with no callback returns -1 and leaves out untouched.
  EXPECT_EQ(-1, sql_select(nullptr, nullptr, &out));
}
