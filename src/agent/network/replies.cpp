/*
 * Handles each reply frame on the loop thread. load_reply decodes the frame and classify_reply
 * picks the action. Acknowledgements go to apply_block_ack, which writes the ledger first and only
 * then releases held blocks and counts progress. Failed reads drop the stream from the pool. On
 * the worker thread, wait_all_block_is_ack polls the unacknowledged byte count each second. In
 * incremental mode it then resends the end command until the durability reply sets
 * server_incremental_data_fsync, and finally sets all_done for the supervisor.
 */
#include "agent/network/replies.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>
#include <mutex>

#include "agent/run_state.h"
#include "agent/tracking/unacked_blocks.h"
#include "agent/network/connection_pool.h"
#include "agent/ledger/queries.h"
#include "agent/ledger/retry.h"
#include "agent/tracking/progress.h"
#include "agent/support/process_end.h"
#include "agent/support/slog.h"
#include "agent/support/system.h"
#include "proto/control_commands.h"
#include "proto/tpl_reader.h"
#include "proto/wire_constants.h"

namespace {

void drop_failed_stream(uv_msg_t* client, int error) {
  // UV_EOF is an ordinary close by the server, so it is not logged as an error.
  if (error != UV_EOF) log_info("Read error: %s\n", uv_err_name(error));
  drop_stream(client);
}

}  // namespace

reply_kind_t classify_reply(const reply_record& r) {
  if (r.type == kReplyBinlog)
    return r.offset > bf_proto::kBinlogLimit ? REPLY_BINLOG_FULL : REPLY_BINLOG_OK;
  if (r.type == kReplyDurable) return REPLY_FSYNC_DONE;
  // Any type other than binlog or durable is treated as a block acknowledgement.
  return REPLY_ACK;
}

void apply_block_ack(int devno, int64_t offset, int size) {
  char where[96];
  snprintf(where, sizeof where, "disk %d offset %lld", devno, static_cast<long long>(offset));
  // The held blocks are found among rows still at ACK 0, so look them up
  // before the UPDATE; drop them only once their rows say acknowledged, or a
  // block would be neither held for a resend nor recorded as delivered.
  std::vector<int> ids;
  int rc = retry_ledger(std::string("look-up of acknowledged ") + where + " failed",
                        [&] { return unacked_row_ids_at(devno, offset, size, &ids); });
  // The UPDATE runs only when the look-up succeeded, so ids always name rows that were still at
  // ACK 0.
  if (rc == 0)
    rc = retry_ledger(std::string("acknowledgement UPDATE failed for ") + where,
                      [&] { return ack_block_rows(devno, offset, size); });
  if (rc != 0) {
    log_error("the ledger cannot be written; stopping: the acknowledgement of %s cannot be "
              "recorded", where);
    end_process_now(1, "an acknowledgement cannot be recorded in the ledger");
  }
  for (int id : ids) {
    // Only this loop thread drops blocks, so "held" stays true until the delete.
    Block* b = unacker->carry_block_by_id(id);
    int64_t held_bytes = b != nullptr ? b->datalength : 0;
    if (b != nullptr) unacker->unlock_block();
    // The delete runs for every id, whether or not a block was found.
    unacker->del_block_by_id(id);
    // Progress counts only bytes that this run held.
    if (b != nullptr) progress_add_acked(held_bytes);
  }
}

void on_msg_received(uv_msg_t* client, void* msg, int size) {
  if (size < 0 || msg == nullptr) {
    // A negative size is a libuv read error. A null message with a non-negative size is reported
    // as UV_EPROTO.
    drop_failed_stream(client, size < 0 ? size : UV_EPROTO);
    return;
  }
  reply_record reply;
  if (load_reply(&reply, static_cast<const char*>(msg), static_cast<size_t>(size)) != 0) {
    // The stream stays in the pool; only this frame is skipped.
    log_info("ignored a reply of %d bytes that is not a reply image", size);
    return;
  }
  switch (classify_reply(reply)) {
    case REPLY_BINLOG_FULL:
      log_info("binlog %lld > %lld", static_cast<long long>(reply.offset),
               static_cast<long long>(bf_proto::kBinlogLimit));
      log_info("binlog full, exit app");
      end_process_now(0, "the server's binlog is full");
    case REPLY_BINLOG_OK:
      log_info("binlog %lld less %lld", static_cast<long long>(reply.offset),
               static_cast<long long>(bf_proto::kBinlogLimit));
      return;
    case REPLY_FSYNC_DONE:
      log_info("reply.type==2, done");
      // wait_all_block_is_ack polls this flag to end its loop.
      server_incremental_data_fsync = true;
      return;
    case REPLY_ACK:
      apply_block_ack(reply.devno, reply.offset, reply.size);
      return;
  }
}

void wait_for_no_unacked_bytes(int give_up_s) {
  int failed_looks = 0;
  for (;;) {
    log_info("fin: wait all block is ack");
    wf_sleep(1);
    // A negative count means the ledger could not be read on this look.
    int64_t open_bytes = count_unack_block();
    if (open_bytes == 0) break;
    // A ledger that stays unreadable would make this wait forever.
    failed_looks = open_bytes < 0 ? failed_looks + 1 : 0;
    if (failed_looks >= give_up_s) {
      log_error("the ledger cannot be read for %d s; stopping: the end of the run cannot be "
                "known", give_up_s);
      end_process_now(1, "the ledger cannot be read at the end of the run");
    }
  }
}

void wait_all_block_is_ack() {
  wait_for_no_unacked_bytes(kUnreadableLedgerSeconds);
  log_info("block all ack");
  if (incremental_mode) {
    log_info("send %s", kCtlEndIncremental);
    // The end command is queued again each second until the durability reply arrives.
    do {
      send_ctrl_command_in_a_thread(kCtlEndIncremental);
      log_info("wait fin: wait server incremental data fsync.");
      wf_sleep(1);
    } while (!server_incremental_data_fsync);
  }
  // finish_if_done in the supervisor reads this flag to decide whether the run can end.
  all_done = true;
}
