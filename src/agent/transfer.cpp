// Transfer start-up after the command line: ledger set-up, the ten connection
// attempts, the SIGINT watcher, the planner on the worker pool, the supervisor
// timer and the loop. Main thread, which then becomes the loop thread.
#include "agent/transfer.h"

#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <exception>

#include "agent/ledger/queries.h"
#include "agent/ledger/retry.h"
#include "agent/ledger/store.h"
#include "agent/network/connection_pool.h"
#include "agent/network/outgoing_queue.h"
#include "agent/network/replies.h"
#include "agent/network/supervisor.h"
#include "agent/network/waitlist.h"
#include "agent/reading/planner.h"
#include "agent/run_state.h"
#include "agent/support/process_end.h"
#include "agent/support/slog.h"
#include "agent/tracking/progress.h"
#include "agent/tracking/unacked_blocks.h"
#include "proto/wire_constants.h"

namespace {

// Block messages (a compression bound of 8 MiB each) are allocated and freed
// by the thousand; read buffers come from the reader's own pool. Above
// glibc's default mmap threshold each message would be a fresh mapping whose
// pages the kernel must fault in and zero; keeping them in the heap lets
// freed messages be reused.
void keep_block_buffers_in_heap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
}

// The ledger must hold only this server's rows, none of them waiting for an
// acknowledgement from an earlier run: such rows would hold the end-of-run
// wait forever (nothing resends them). They are marked abandoned, not
// deleted: the server may hold their bytes, so every block they overlap is
// read and sent afresh.
void prepare_ledger() {
  int rc = retry_ledger("DELETE of other servers' rows failed",
                        [] { return delete_other_servers_rows(remote_ip); });
  if (rc == 0)
    rc = retry_ledger("marking unacknowledged rows abandoned failed",
                      [] { return abandon_unacked_rows(remote_ip); });
  if (rc != 0) {
    log_error("the ledger cannot be written; stopping before the transfer starts");
    fprintf(stderr, "blockferry: the ledger (data.db) cannot be written; is another process holding it?\n");
    end_process(1, "the ledger cannot be written at the start of the transfer");
  }
}

}  // namespace

void signal_handler(uv_signal_t* handle, int signum) {
  printf("Signal received: %d\n", signum);
  log_info("Signal received: %d\n", signum);
  uv_signal_stop(handle);
  // Immediate: the worker may be mid-block; the operator still sees the line.
  end_process_now(0, "interrupted by a signal");
}

void after_stub(uv_work_t* req, int) { delete req; }

int start_transfer() {
  keep_block_buffers_in_heap();
  // A write to a stream whose server went away must come back as EPIPE on
  // that stream (it is then closed and replaced), not kill the agent.
  signal(SIGPIPE, SIG_IGN);
  create_database_if_not_exist();
  prepare_ledger();

  log_info("connect to %s:%d..", remote_server_ip, bf_proto::kServerPort);
  set_reply_handler(on_msg_received);
  uv_async_init(loop, &async_send_block, send_data_to_network_from_queue);
  uv_async_init(loop, &async_send_message, send_data_to_network_from_queue);
  for (int i = 0; i < kPoolTarget; i++) start_connection_attempt(true);

  uv_work_t* planner_req = new uv_work_t;  // freed by after_stub

  uv_signal_t sigint_watcher;  // lives as long as the loop: this frame does not return before
  uv_signal_init(loop, &sigint_watcher);
  uv_signal_start(&sigint_watcher, signal_handler, SIGINT);

  uv_queue_work(loop, planner_req, sync_read_block_to_async_send2, after_stub);

  uv_timer_t supervisor_timer;
  int rc = uv_timer_init(loop, &supervisor_timer);
  (void)rc;
  uv_timer_start(&supervisor_timer, timer_cb, kTickMs, kTickMs);

  progress_start_timer(loop, [] { return unacker->get_length(); });

  int result = 0;
  try {
    result = uv_run(loop, UV_RUN_DEFAULT);
  } catch (const std::exception&) {
    log_info("exception!");
    result = 0;
  }
  return result;
}
