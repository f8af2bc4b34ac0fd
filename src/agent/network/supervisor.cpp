/*
 * timer_cb runs the periodic upkeep on the loop thread. It saves the ledger, tops the pool up to
 * kPoolTarget streams, and resends held blocks whose last send is stale. It ends the process once
 * planning has returned, all_done is set and no block is held. The pure deciders (refill_count,
 * resend_due and completion_decision) hold the rules, and the unnamed-namespace helpers apply them
 * to the shared state. resend_pass walks each device's ledger rows still unacknowledged for
 * remote_ip and resends only blocks this run still holds in memory.
 */
#include "agent/network/supervisor.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "agent/run_state.h"
#include "agent/tracking/unacked_blocks.h"
#include "agent/network/connection_pool.h"
#include "agent/inventory/disks.h"
#include "agent/ledger/queries.h"
#include "agent/network/outgoing_queue.h"
#include "agent/tracking/run_failures.h"
#include "agent/ledger/store.h"
#include "agent/support/process_end.h"
#include "agent/support/slog.h"
#include "agent/network/waitlist.h"

int refill_count(int connected, int connecting) {
  // Example: 6 connected and 2 connecting gives 2 new attempts. A pool at or above the target
  // gives 0, never a negative count.
  return std::max(0, kPoolTarget - connected - connecting);
}

bool resend_due(long now, long last_send, size_t waitlist_size) {
  // The age test is strict. A resend is also held back while the wait list is above
  // kResendWaitlistCeiling, so resends do not pile up in the queue.
  return now - last_send > kResendAgeSeconds && waitlist_size <= kResendWaitlistCeiling;
}

completion_t completion_decision(bool planner_done, int held_blocks, size_t failures) {
  if (!planner_done || held_blocks != 0) return RUN_CONTINUES;
  // failures is the number of failed ranges plus the number of live volumes, so either one fails
  // the run.
  return failures == 0 ? RUN_SUCCEEDED : RUN_FAILED;
}

std::vector<int> resend_devices() {
  std::vector<int> devnos;
  for (const disk_info_t* d : g_disks) devnos.push_back(d->device_index);
  std::sort(devnos.begin(), devnos.end());
  // Disks sharing a device number would otherwise have that device's rows walked twice in one
  // pass.
  devnos.erase(std::unique(devnos.begin(), devnos.end()), devnos.end());
  return devnos;
}

int resend_pass(long now, const std::vector<int>& devnos) {
  int resent = 0;
  for (int d : devnos) {
    for (const auto& row : get_unack_block(d, remote_ip)) {
      // The third field of a row is the block id that keys the held blocks.
      int id = static_cast<int>(std::get<2>(row));
      Block* b = unacker->carry_block_by_id(id);
      if (b == nullptr) continue;  // a row of an earlier run: nothing held to resend
      // mLock is held from here to unlock_block(); get_waitlist_size nests
      // queue_rw_lock inside it, the one permitted order.
      if (b->data != nullptr && resend_due(now, unacker->last_send_time[id], get_waitlist_size())) {
        log_info("resend a block when < 10");
        // The time is stamped before the hand-over, so the next tick does not resend this block
        // again within kResendAgeSeconds.
        unacker->last_send_time[id] = now;
        // The resend holds its own share of the bytes (or its own copy), so an
        // acknowledgement that frees the held block later does not touch it.
        if (b->shared != nullptr)
          send_shared_block_in_new_thread(nullptr, d, static_cast<uint64_t>(b->offset), b->shared,
                                          b->datalength);
        else
          send_block_to_queue_with_copy_in_new_thread(nullptr, d, static_cast<uint64_t>(b->offset),
                                                      b->data, b->datalength);
        wake_sender_for_blocks();
        resent++;
      }
      // Every block found is unlocked, whether it was resent or not.
      unacker->unlock_block();
    }
  }
  return resent;
}

namespace {

void refill_pool() {
  std::lock_guard<std::mutex> guard(sockets_rw_lock);
  int missing = refill_count(static_cast<int>(sockets.size()), pending_connection_attempts());
  for (int i = 0; i < missing; i++) {
    log_info("reconnect...");
    start_connection_attempt(false);
  }
}

void finish_if_done() {
  int held = unacker->get_length();
  log_info("alldone(%d) unacker->count(%d)", all_done ? 1 : 0, held);
  size_t ranges = failed_range_count();
  size_t live = live_volumes_failing_the_run();
  completion_t c = completion_decision(all_done && planner_returned, held, ranges + live);
  if (c == RUN_CONTINUES) return;
  // Rows of other servers are deleted only once the run has finished.
  delete_other_servers_rows(remote_ip);
  log_live_volumes();  // accepted or not, each one is named
  if (c == RUN_FAILED) {
    log_failed_ranges();
    if (ranges > 0)
      log_error("transfer finished with %zu range(s) not replicated; exit status 1", ranges);
    if (live > 0)
      log_error("transfer finished with %zu volume(s) read live, without a snapshot; exit status 1",
                live);
    // Exit status 1 when any range or live volume failed; 0 at the end of the function otherwise.
    end_process(1, "the transfer finished without replicating everything");
  }
  log_info("all done\n");
  end_process(0, "the transfer finished");
}

}  // namespace

void timer_cb(uv_timer_t*) {
  sql_save();
  refill_pool();
  refresh_pending_size();
  // The time is read once per tick, so every block in the pass is compared against the same now.
  resend_pass(static_cast<long>(time(nullptr)), resend_devices());
  // The finish check comes last, so it sees this tick's acknowledgements and pool state.
  finish_if_done();
}
