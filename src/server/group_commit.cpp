#include "server/group_commit.h"

#include "server/ingest_work.h"

namespace {

void maybe_start(commit_group_t* g);

// The running batch is over: every item hears of it, then the next batch may go.
void finish_batch(commit_group_t* g, int status, const std::string& error) {
  commit_batch_t batch = std::move(g->running);
  g->running = commit_batch_t{};
  g->syncing = false;
  g->queue_error.clear();
  g->syncs++;
  g->items_synced += batch.items.size();
  for (const commit_item_t& item : batch.items) item.done(item, status, error);
  maybe_start(g);
}

void on_synced(sync_job_t* j, int status) {
  commit_group_t* g = static_cast<commit_group_t*>(j->data);
  if (g->totals != nullptr) sync_totals_add(g->totals, status, j->seconds);
  // After a failed sync the state of pages written before it is unknown
  // (a later fdatasync may succeed without them), so nothing of this agent is
  // claimed durable again.
  if (status == 0 && g->agent->sync_failed) {
    finish_batch(g, -1, "an earlier sync of this agent failed");
    return;
  }
  finish_batch(g, status, j->error);
}

void on_timer(uv_timer_t* timer) {
  commit_group_t* g = static_cast<commit_group_t*>(timer->data);
  // Callbacks never run inside commit_add: a sync that could not be queued
  // is reported from here.
  if (g->syncing && !g->queue_error.empty()) {
    std::string error = g->queue_error;
    finish_batch(g, -1, error);
    return;
  }
  maybe_start(g);
}

bool is_due(const commit_group_t* g, uint64_t now) {
  const commit_batch_t& b = g->collecting;
  return g->flushing || b.everything || b.bytes >= g->policy.batch_bytes ||
         now - b.first_ms >= g->policy.interval_ms;
}

// Starts the collecting batch's sync when none runs and the batch is due;
// otherwise arms the timer for the moment it will be.
void maybe_start(commit_group_t* g) {
  if (g->syncing || g->collecting.items.empty() || g->closed) return;
  uint64_t now = uv_now(g->loop);
  if (!is_due(g, now)) {
    uint64_t left = g->collecting.first_ms + g->policy.interval_ms - now;
    uv_timer_start(&g->timer, on_timer, left, 0);
    return;
  }
  uv_timer_stop(&g->timer);
  g->running = std::move(g->collecting);
  g->collecting = commit_batch_t{};
  g->syncing = true;
  std::vector<int> devnos(g->running.devnos.begin(), g->running.devnos.end());
  if (queue_written_sync_job(g->loop, g->agent, std::move(devnos), g->running.everything, g,
                             on_synced, g->queue) != 0) {
    g->queue_error = "cannot queue the sync";
    uv_timer_start(&g->timer, on_timer, 0, 0);
  }
}

}  // namespace

void sync_totals_add(sync_totals_t* t, int status, double seconds) {
  t->syncs++;
  if (status != 0) t->failed++;
  t->seconds += seconds;
}

void commit_init(commit_group_t* g, uv_loop_t* loop, agent_t* a, const commit_policy_t& policy,
                 work_queue_t* queue) {
  g->loop = loop;
  g->queue = queue;
  g->agent = a;
  g->policy = policy;
  uv_timer_init(loop, &g->timer);
  g->timer.data = g;
}

void commit_add(commit_group_t* g, const commit_item_t& item) {
  commit_batch_t& b = g->collecting;
  if (b.items.empty()) b.first_ms = uv_now(g->loop);
  b.items.push_back(item);
  if (item.everything) {
    b.everything = true;
  } else {
    b.devnos.insert(item.devno);
    if (!item.zero) b.bytes += item.length;
  }
  if (g->syncing) return;  // the batch goes once the running sync is over
  // A batch due at once still starts from the timer, so that blocks finishing
  // in the same loop turn share its sync.
  if (is_due(g, uv_now(g->loop)))
    uv_timer_start(&g->timer, on_timer, 0, 0);
  else
    maybe_start(g);
}

void commit_flush(commit_group_t* g) {
  g->flushing = true;
  if (!g->syncing && !g->collecting.items.empty()) uv_timer_start(&g->timer, on_timer, 0, 0);
}

bool commit_busy(const commit_group_t* g) { return g->syncing || !g->collecting.items.empty(); }

namespace {

void on_timer_closed(uv_handle_t* handle) {
  commit_group_t* g = static_cast<commit_group_t*>(handle->data);
  if (g->on_closed != nullptr) g->on_closed(g);
}

}  // namespace

void commit_close(commit_group_t* g, void (*closed)(commit_group_t* g)) {
  if (g->closed) return;
  g->closed = true;
  g->on_closed = closed;
  uv_close(reinterpret_cast<uv_handle_t*>(&g->timer), on_timer_closed);
}
