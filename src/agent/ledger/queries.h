// Ledger queries: every statement the agent runs on T_BLOCK, with values bound
// as parameters (an address holding a quote cannot alter a statement). Worker
// thread and loop thread both call these; each holds sqlite_lock while it runs.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

// Judged by the newest row (highest ID) of `remote_ip` on `devno` that
// overlaps any byte of [offset, offset + size):
// 1: that row is exactly this block (same offset and size), acknowledged, with
//    this hash: the server holds these bytes, the block may be skipped;
// 2: acknowledged rows overlap the block but the newest overlapping row is not
//    this block acknowledged with this hash: send it;
// 0: no acknowledged row overlaps it: send it; -1: a query failed.
// Rows are at most bf_proto::kBlockSize bytes long (the reader's block size).
int block_is_sent_and_ack(int devno, int64_t offset, int size, const char* hash);

// Inserts an unacknowledged row for `remote_ip`; on success stores its ID in
// *id and returns 0; -1 when the INSERT failed (*id untouched).
int insert_block_row(int devno, int64_t offset, int size, const char* hash, int* id);

// Marks every row of this server at the position acknowledged. 0 or -1.
int ack_block_rows(int devno, int64_t offset, int size);

// IDs of this server's unacknowledged rows at exactly (devno, offset, size).
// 0, or -1 when the query failed (`ids` empty then).
int unacked_row_ids_at(int devno, int64_t offset, int size, std::vector<int>* ids);

// (SIZE, OFFSET, ID) of this server's unacknowledged rows on `devno`; empty on failure.
std::vector<std::tuple<int64_t, int64_t, int64_t>> get_unack_block(int devno, const char* remote_ip);

// Over every row of the file, whatever the server. A sum over no rows is 0;
// -1 when the query failed (the error line is logged).
int64_t get_sent_block_size();  // SUM(SIZE) of acknowledged rows, or -1
int64_t count_unack_block();    // SUM(SIZE) of unacknowledged rows, or -1

int delete_other_servers_rows(const char* remote_ip);  // 0 or -1
int delete_all_rows();                                  // 0 or -1

// ACK values of a row: sent and waiting, acknowledged, or left unacknowledged
// by an earlier run (abandoned). Ledgers written before abandoned rows
// existed hold only 0 and 1, and read the same.
constexpr int kLedgerAckWaiting = 0;
constexpr int kLedgerAcked = 1;
constexpr int kLedgerAckAbandoned = -1;

// Marks this server's unacknowledged rows abandoned: nothing waits for them
// or resends them any more, but they are kept, because their bytes may have
// reached the server's image: the duplicate check sees each as a newer row
// that is not acknowledged, so every block it overlaps is sent again.
int abandon_unacked_rows(const char* remote_ip);  // 0 or -1

// A position the server must hold: the newest acknowledged row there.
struct ledger_row_t {
  int devno;
  int64_t offset;
  int size;
  uint64_t hash;       // XXH64 of the block (the HASH column's decimal text)
  int64_t id;          // row ID: higher is newer
  std::string server;  // REMOTE_ID
};

// The newest acknowledged row of every (server, devno, offset, size), ordered
// by device, offset and size. 0, or -1 when the query failed (no table yet
// counts as no rows: 0).
int newest_acked_rows(std::vector<ledger_row_t>* rows);

// The same rows handed one at a time to `visit` (under sqlite_lock: `visit`
// must not use the ledger), so a ledger of millions of rows needs no memory
// for them. 0, or -1 when the query failed (rows already visited stay visited).
int for_each_newest_acked_row(const std::function<void(const ledger_row_t&)>& visit);

// Every row that is not acknowledged (waiting or abandoned), of every
// server, ordered by device, offset and ID: the server may hold their bytes.
// Few: a run leaves at most the blocks it had in flight. 0, or -1 when the
// query failed (`rows` empty then; no table yet counts as no rows: 0).
int unacknowledged_rows(std::vector<ledger_row_t>* rows);

// A read transaction on the ledger: queries between these two calls see one
// state of it, whatever a running transfer writes meanwhile. 0 or -1.
int ledger_read_begin();
int ledger_read_end();

// A block position named by an operator (the server's repair list).
struct block_position_t {
  int devno;
  int64_t offset;
  int size;
};

// Deletes every row (of any server) at the given positions, all or nothing,
// so the next run sends those blocks again. 0 with the number of rows deleted
// in *deleted, or -1 when the ledger could not be changed (nothing deleted).
int forget_positions(const std::vector<block_position_t>& positions, int64_t* deleted);

// 1 when T_BLOCK exists, 0 when it does not (no transfer ran yet), -1 on failure.
int ledger_has_table();
