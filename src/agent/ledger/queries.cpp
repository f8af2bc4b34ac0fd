#include "agent/ledger/queries.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <tuple>

#include "agent/run_state.h"
#include "agent/ledger/store.h"
#include "agent/support/slog.h"
#include "proto/wire_constants.h"

namespace {

// The newest row of this server on the device that overlaps any byte of
// [?2, ?2 + ?3), and whether any overlapping row is acknowledged. Rows are at
// most ?5 bytes long, so only rows starting after ?2 - ?5 can reach the
// block: the S1 index then scans a handful of rows, not the whole device.
const char kNewestOverlapping[] =
    "SELECT OFFSET, SIZE, ACK, HASH, EXISTS (SELECT 1 FROM T_BLOCK WHERE DEVNO=?1 AND "
    "REMOTE_ID=?4 AND ACK=1 AND OFFSET>?2-?5 AND OFFSET<?2+?3 AND OFFSET+SIZE>?2) FROM T_BLOCK "
    "WHERE DEVNO=?1 AND REMOTE_ID=?4 AND OFFSET>?2-?5 AND OFFSET<?2+?3 AND OFFSET+SIZE>?2 "
    "ORDER BY ID DESC LIMIT 1";
const char kInsert[] =
    "INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, REMOTE_ID) VALUES (?1, ?2, ?3, 0, ?4, "
    "?5)";
const char kDeleteRowid[] = "DELETE FROM T_BLOCK WHERE ID=?1";
// Abandoned rows keep their mark: they stand for bytes of an earlier run.
const char kAck[] =
    "UPDATE T_BLOCK SET ACK=1 WHERE DEVNO=?1 AND OFFSET=?2 AND SIZE=?3 AND REMOTE_ID=?4 AND "
    "ACK=0";
const char kUnackAtPosition[] =
    "SELECT ID FROM T_BLOCK WHERE ACK=0 AND DEVNO=?1 AND OFFSET=?2 AND SIZE=?3 AND REMOTE_ID=?4";
const char kUnackOnDevice[] =
    "SELECT ID, OFFSET, SIZE FROM T_BLOCK WHERE ACK=0 AND DEVNO=?1 AND REMOTE_ID=?2";
const char kSentSum[] = "SELECT SUM(SIZE) FROM T_BLOCK WHERE ACK=1";
const char kUnackSum[] = "SELECT SUM(SIZE) FROM T_BLOCK WHERE ACK=0";
const char kDeleteOthers[] = "DELETE FROM T_BLOCK WHERE REMOTE_ID!=?1";
const char kDeleteAll[] = "DELETE FROM T_BLOCK";
const char kAbandonUnacked[] = "UPDATE T_BLOCK SET ACK=?2 WHERE REMOTE_ID=?1 AND ACK=0";
const char kNewestAcked[] =
    "SELECT DEVNO, OFFSET, SIZE, HASH, MAX(ID), REMOTE_ID FROM T_BLOCK WHERE +ACK=1 "
    "GROUP BY DEVNO, OFFSET, SIZE, REMOTE_ID ORDER BY DEVNO, OFFSET, SIZE, REMOTE_ID";
// "<1 OR >1" lets both halves search the S2 index; an ORDER BY would make
// the planner scan all of S1 instead (the caller sorts the few rows).
const char kUnacknowledged[] =
    "SELECT DEVNO, OFFSET, SIZE, HASH, ID, REMOTE_ID FROM T_BLOCK WHERE ACK<1 OR ACK>1";
const char kForgetPosition[] = "DELETE FROM T_BLOCK WHERE DEVNO=?1 AND OFFSET=?2 AND SIZE=?3";
const char kHasTable[] = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='T_BLOCK'";

// Holds sqlite_lock and one cached statement; resets and unbinds it on the
// way out so the next user finds it clean.
class stmt_use_t {
 public:
  explicit stmt_use_t(const char* sql) : guard_(sqlite_lock), st_(ledger_stmt(sql)) {}
  ~stmt_use_t() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  stmt_use_t(const stmt_use_t&) = delete;
  stmt_use_t& operator=(const stmt_use_t&) = delete;

  sqlite3_stmt* get() const { return st_; }
  bool bind_int(int i, int64_t v) { return sqlite3_bind_int64(st_, i, v) == SQLITE_OK; }
  bool bind_text(int i, const char* v) {
    // A null text binds NULL, which matches no row.
    return sqlite3_bind_text(st_, i, v, -1, SQLITE_TRANSIENT) == SQLITE_OK;
  }
  // SQLITE_ROW, SQLITE_DONE or -1; a failure's cause is logged.
  int step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
    log_info("ledger statement failed: %s", sqlite3_errmsg(g_db));
    return -1;
  }
  // Runs a statement that returns no rows. 0 or -1.
  int run() { return step() == SQLITE_DONE ? 0 : -1; }

 private:
  std::lock_guard<std::mutex> guard_;
  sqlite3_stmt* st_;
};

bool bind_position(stmt_use_t& s, int devno, int64_t offset, int size, const char* server) {
  return s.bind_int(1, devno) && s.bind_int(2, offset) && s.bind_int(3, size) &&
         s.bind_text(4, server);
}

// One SUM(SIZE) query; NULL (no matching row) counts 0.
int64_t size_sum(const char* sql) {
  stmt_use_t s(sql);
  if (!s.get() || s.step() != SQLITE_ROW) return -1;
  return sqlite3_column_int64(s.get(), 0);
}

int run_with_server(const char* sql, const char* server) {
  stmt_use_t s(sql);
  if (!s.get() || !s.bind_text(1, server)) return -1;
  return s.run();
}

}  // namespace

int block_is_sent_and_ack(int devno, int64_t offset, int size, const char* hash) {
  if (!hash) return -1;
  stmt_use_t s(kNewestOverlapping);
  if (!s.get() || !bind_position(s, devno, offset, size, remote_ip) ||
      !s.bind_int(5, bf_proto::kBlockSize))
    return -1;
  int rc = s.step();
  if (rc < 0) return -1;
  if (rc != SQLITE_ROW) return 0;  // nothing of this range was ever sent to this server
  bool acked_exists = sqlite3_column_int64(s.get(), 4) != 0;
  if (!acked_exists) return 0;

  // What the server holds at these bytes is what the newest overlapping row
  // sent there. An older row, even one at exactly this position, says
  // nothing once a later row (another plan of the disk, A -> B -> A, a row
  // never acknowledged) wrote over some of its bytes.
  bool exact = sqlite3_column_int64(s.get(), 0) == offset &&
               sqlite3_column_int64(s.get(), 1) == static_cast<int64_t>(size);
  bool newest_acked = sqlite3_column_int64(s.get(), 2) == 1;
  const unsigned char* newest_hash = sqlite3_column_text(s.get(), 3);
  bool same_hash = newest_hash && strcmp(reinterpret_cast<const char*>(newest_hash), hash) == 0;
  return exact && newest_acked && same_hash ? 1 : 2;
}

int insert_block_row(int devno, int64_t offset, int size, const char* hash, int* id) {
  if (!hash || !id) return -1;
  stmt_use_t s(kInsert);
  if (!s.get() || !s.bind_int(1, devno) || !s.bind_int(2, offset) || !s.bind_int(3, size) ||
      !s.bind_text(4, hash) || !s.bind_text(5, remote_ip))
    return -1;
  if (s.run() != 0) return -1;
  // Read under the same lock hold, so the id is this INSERT's own.
  sqlite3_int64 rowid = sqlite3_last_insert_rowid(g_db);
  if (rowid > INT32_MAX) {
    // Block ids travel as 32-bit integers; a wrapped id would name another block.
    log_info("ledger row id %lld does not fit a block id", static_cast<long long>(rowid));
    sqlite3_stmt* del = ledger_stmt(kDeleteRowid);
    if (del) {
      sqlite3_bind_int64(del, 1, rowid);
      sqlite3_step(del);
      sqlite3_reset(del);
      sqlite3_clear_bindings(del);
    }
    return -1;
  }
  *id = static_cast<int>(rowid);
  return 0;
}

int ack_block_rows(int devno, int64_t offset, int size) {
  stmt_use_t s(kAck);
  if (!s.get() || !bind_position(s, devno, offset, size, remote_ip)) return -1;
  return s.run();
}

int unacked_row_ids_at(int devno, int64_t offset, int size, std::vector<int>* ids) {
  ids->clear();
  stmt_use_t s(kUnackAtPosition);
  if (!s.get() || !bind_position(s, devno, offset, size, remote_ip)) return -1;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) ids->push_back(static_cast<int>(sqlite3_column_int64(s.get(), 0)));
  if (rc == SQLITE_DONE) return 0;
  ids->clear();
  return -1;
}

std::vector<std::tuple<int64_t, int64_t, int64_t>> get_unack_block(int devno,
                                                                     const char* remote_ip) {
  std::vector<std::tuple<int64_t, int64_t, int64_t>> rows;
  stmt_use_t s(kUnackOnDevice);
  int rc = -1;
  if (s.get() && s.bind_int(1, devno) && s.bind_text(2, remote_ip)) {
    while ((rc = s.step()) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(s.get(), 0);
      int64_t offset = sqlite3_column_int64(s.get(), 1);
      int64_t size = sqlite3_column_int64(s.get(), 2);
      rows.emplace_back(size, offset, id);
    }
  }
  if (rc != SQLITE_DONE) {
    log_info("count_unack_block error");
    rows.clear();
  }
  return rows;
}

int64_t get_sent_block_size() {
  int64_t sum = size_sum(kSentSum);
  if (sum < 0) {
    log_info("get_sent_block_size error");
    return -1;
  }
  return sum;
}

int64_t count_unack_block() {
  int64_t sum = size_sum(kUnackSum);
  if (sum < 0) {
    log_info("count_unack_block error");
    return -1;
  }
  return sum;
}

int delete_other_servers_rows(const char* remote_ip) {
  return run_with_server(kDeleteOthers, remote_ip);
}

int delete_all_rows() {
  stmt_use_t s(kDeleteAll);
  if (!s.get()) return -1;
  return s.run();
}

int abandon_unacked_rows(const char* remote_ip) {
  stmt_use_t s(kAbandonUnacked);
  if (!s.get() || !s.bind_text(1, remote_ip) || !s.bind_int(2, kLedgerAckAbandoned)) return -1;
  return s.run();
}

int ledger_has_table() {
  stmt_use_t s(kHasTable);
  if (!s.get()) return -1;
  int rc = s.step();
  if (rc < 0) return -1;
  return rc == SQLITE_ROW ? 1 : 0;
}

namespace {

ledger_row_t row_from_columns(sqlite3_stmt* st) {
  ledger_row_t row;
  const unsigned char* hash = sqlite3_column_text(st, 3);
  const unsigned char* server = sqlite3_column_text(st, 5);
  row.devno = static_cast<int>(sqlite3_column_int64(st, 0));
  row.offset = sqlite3_column_int64(st, 1);
  row.size = static_cast<int>(sqlite3_column_int64(st, 2));
  row.hash = hash ? strtoull(reinterpret_cast<const char*>(hash), nullptr, 10) : 0;
  row.id = sqlite3_column_int64(st, 4);
  row.server = server ? reinterpret_cast<const char*>(server) : "";
  return row;
}

}  // namespace

int for_each_newest_acked_row(const std::function<void(const ledger_row_t&)>& visit) {
  int has_table = ledger_has_table();
  if (has_table <= 0) return has_table;
  // The grouping follows the S1 index ("+ACK" keeps the planner off S2), so
  // rows stream out without a sort.
  stmt_use_t s(kNewestAcked);
  if (!s.get()) return -1;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) visit(row_from_columns(s.get()));
  return rc == SQLITE_DONE ? 0 : -1;
}

int unacknowledged_rows(std::vector<ledger_row_t>* rows) {
  rows->clear();
  int has_table = ledger_has_table();
  if (has_table <= 0) return has_table;
  stmt_use_t s(kUnacknowledged);
  if (!s.get()) return -1;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) rows->push_back(row_from_columns(s.get()));
  if (rc != SQLITE_DONE) {
    rows->clear();
    return -1;
  }
  std::sort(rows->begin(), rows->end(), [](const ledger_row_t& a, const ledger_row_t& b) {
    return std::tie(a.devno, a.offset, a.id) < std::tie(b.devno, b.offset, b.id);
  });
  return 0;
}

int newest_acked_rows(std::vector<ledger_row_t>* rows) {
  rows->clear();
  int rc = for_each_newest_acked_row([rows](const ledger_row_t& r) { rows->push_back(r); });
  if (rc != 0) rows->clear();
  return rc;
}

namespace {

// One transaction step on g_db; the caller holds sqlite_lock.
bool exec_locked(const char* sql) { return internal_sql_exec(g_db, sql) == 0; }

int delete_position_locked(const block_position_t& p, int64_t* deleted) {
  sqlite3_stmt* st = ledger_stmt(kForgetPosition);
  if (st == nullptr) return -1;
  sqlite3_bind_int64(st, 1, p.devno);
  sqlite3_bind_int64(st, 2, p.offset);
  sqlite3_bind_int64(st, 3, p.size);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) {
    log_info("ledger statement failed: %s", sqlite3_errmsg(g_db));
    return -1;
  }
  *deleted += sqlite3_changes(g_db);
  return 0;
}

}  // namespace

int ledger_read_begin() {
  std::lock_guard<std::mutex> guard(sqlite_lock);
  return g_db && exec_locked("BEGIN") ? 0 : -1;
}

int ledger_read_end() {
  std::lock_guard<std::mutex> guard(sqlite_lock);
  return g_db && exec_locked("COMMIT") ? 0 : -1;
}

int forget_positions(const std::vector<block_position_t>& positions, int64_t* deleted) {
  *deleted = 0;
  if (ledger_has_table() == 0) return 0;  // nothing was ever recorded
  std::lock_guard<std::mutex> guard(sqlite_lock);
  if (!g_db || !exec_locked("BEGIN IMMEDIATE")) return -1;
  for (const block_position_t& p : positions) {
    if (delete_position_locked(p, deleted) != 0) {
      exec_locked("ROLLBACK");
      *deleted = 0;
      return -1;
    }
  }
  if (!exec_locked("COMMIT")) {
    exec_locked("ROLLBACK");
    *deleted = 0;
    return -1;
  }
  return 0;
}
