// Group commit: what an agent's block jobs have written waits here until one
// sync covers it, and only then is it reported to whoever added it (which
// sends the acknowledgement). Per agent one sync runs at a time; everything
// added meanwhile collects in one batch behind it, which starts once the
// running sync is over and the batch is due: `interval_ms` after its first
// item, as soon as it holds `batch_bytes`, or at once for a request to make
// every file durable. Each sync is an fdatasync of the images the batch
// touched and of the journal, plus the directory entries created since the
// last one (agent_sync_written), queued as a job on the worker pool. Knows
// nothing of connections: each item carries its owner's callback. Loop
// thread only.
#pragma once

#include <stdint.h>
#include <uv.h>

#include <set>
#include <string>
#include <vector>

#include "server/agent_store.h"

struct commit_item_t;
// Runs on the loop thread once the sync covering `item` is over: status 0
// when it succeeded, -1 with the reason in `error` when it failed (or an
// earlier sync of the agent did, or it could not be queued).
typedef void (*commit_cb)(const commit_item_t& item, int status, const std::string& error);

struct commit_item_t {
  void* data = nullptr;  // the owner's; never touched here
  commit_cb done = nullptr;
  int devno = -1;        // the block's image; ignored with `everything`
  int64_t offset = 0;    // bytes; for the owner
  int length = 0;        // bytes; counted towards batch_bytes unless `zero`
  bool zero = false;     // the block became a hole: nothing to write back
  bool everything = false;  // fsync every image, the journal and the directory
};

struct commit_policy_t {
  uint64_t interval_ms = 0;  // a batch is due this long after its first item (0: at once)
  int64_t batch_bytes = 0;   // ... or once its blocks hold this many bytes
};

struct commit_batch_t {
  std::vector<commit_item_t> items;
  std::set<int> devnos;      // images to sync
  int64_t bytes = 0;         // block bytes, holes left out
  bool everything = false;
  uint64_t first_ms = 0;     // uv_now when its first item came
};

struct work_queue_t;

// Syncs of every group, kept by the owner across groups (a group goes with
// its agent; the totals stay).
struct sync_totals_t {
  uint64_t syncs = 0;     // finished, failed ones too
  uint64_t failed = 0;
  double seconds = 0;     // time their jobs took on the workers
};

struct commit_group_t {
  uv_loop_t* loop = nullptr;
  work_queue_t* queue = nullptr;  // where its sync jobs wait their turn; null: libuv's pool directly
  agent_t* agent = nullptr;
  commit_policy_t policy;
  commit_batch_t collecting;  // waiting for the running sync or for being due
  commit_batch_t running;     // covered by the sync in work
  bool syncing = false;
  bool flushing = false;      // every batch is due at once from now on
  bool closed = false;
  void (*on_closed)(commit_group_t* g) = nullptr;  // commit_close's callback
  std::string queue_error;    // the running batch's sync could not be queued
  uv_timer_t timer;           // the collecting batch's interval; a failed queue's report
  // Totals, for the summary.
  uint64_t syncs = 0;         // syncs finished
  uint64_t items_synced = 0;  // items they covered
  sync_totals_t* totals = nullptr;  // the owner's, added to after each sync; null: none
};

// Counts one sync that ended with `status` after `seconds`.
void sync_totals_add(sync_totals_t* t, int status, double seconds);

// Ties `g` to agent `a` on `loop`; initialises the timer. Its syncs go
// through `queue` when given.
void commit_init(commit_group_t* g, uv_loop_t* loop, agent_t* a, const commit_policy_t& policy,
                 work_queue_t* queue = nullptr);

// Adds `item` (copied) to the collecting batch and starts a sync when one is
// due. item.done runs exactly once, never before this returns.
void commit_add(commit_group_t* g, const commit_item_t& item);

// Makes every batch due at once from now on (the server is stopping).
void commit_flush(commit_group_t* g);

// True while an item waits or a sync runs.
bool commit_busy(const commit_group_t* g);

// Closes the timer. Only when !commit_busy; `g` must outlive the loop's next
// run (the close completes there), or be freed by `closed` (null: nothing is
// called), which runs once the timer is closed.
void commit_close(commit_group_t* g, void (*closed)(commit_group_t* g) = nullptr);
