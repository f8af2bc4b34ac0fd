/*
 * Block and sync jobs share one path: the queue function builds a heap job, submit hands it to
 * libuv or parks it in work_queue_t, the run function works on a pool thread, and the after
 * function, back on the loop, frees the slot, tidies up, calls the owner's callback and deletes
 * the job. slot_freed is the only place a parked job moves on, so every after function that took a
 * slot must call it. Sync and compaction jobs also keep agent->busy raised from queueing until
 * just before their callback.
 */
#include "server/ingest_work.h"

#include <string.h>
#include <time.h>
#include <zstd.h>

#include <memory>

#include "proto/block_message_decode.h"
#include "server/server_log.h"

namespace {

// Each worker thread keeps its own decompression context and a buffer for
// the largest content a message may hold, so jobs allocate nothing large.
struct worker_scratch_t {
  ZSTD_DCtx* dctx = nullptr;
  std::unique_ptr<unsigned char[]> buf;
  ~worker_scratch_t() { ZSTD_freeDCtx(dctx); }
};

// Both allocations are retried on each call until they succeed; nullptr means either one failed,
// and the job then fails rather than the thread.
worker_scratch_t* scratch() {
  thread_local worker_scratch_t s;
  if (s.dctx == nullptr) s.dctx = ZSTD_createDCtx();
  if (!s.buf) s.buf.reset(new (std::nothrow) unsigned char[kMaxBlockContent]);
  return s.dctx && s.buf ? &s : nullptr;
}

// Hands `req` to the pool now, or queues it behind the agent's other jobs
// when every slot is taken. Returns uv_queue_work's result.
int submit(uv_loop_t* loop, work_queue_t* q, const agent_t* a, uv_work_t* req, uv_work_cb work,
           uv_after_work_cb after) {
  if (q == nullptr) return uv_queue_work(loop, req, work, after);
  if (q->running < q->slots) {
    int rc = uv_queue_work(q->loop, req, work, after);
    if (rc == 0) q->running++;
    return rc;
  }
  // Parking always returns 0. The agent joins `turns` only when its deque was empty, so an agent
  // stays in `turns` exactly while it has parked jobs.
  auto& mine = q->waiting[a];
  if (mine.empty()) q->turns.push_back(a);
  mine.push_back({req, work, after});
  q->waiting_jobs++;
  return 0;
}

// A job of the pool is over: the next agent in turn gets the slot.
void slot_freed(work_queue_t* q) {
  // For example, with 2 slots full, A parked 3 and B parked 1, turns [A,B]: one job ends, A's
  // oldest goes, turns [B,A]; the next end sends B's, turns [A].
  if (q == nullptr) return;
  q->running--;
  while (q->running < q->slots && !q->turns.empty()) {
    const agent_t* a = q->turns.front();
    q->turns.pop_front();
    auto it = q->waiting.find(a);
    work_queue_t::waiting_t w = it->second.front();
    it->second.pop_front();
    q->waiting_jobs--;
    if (it->second.empty())
      q->waiting.erase(it);
    else
      q->turns.push_back(a);
    // A refused job took no slot, so the loop goes on to fill it with the next turn.
    if (uv_queue_work(q->loop, w.req, w.work, w.after) == 0) {
      q->running++;
    } else {
      // The pool refuses: the job ends at once, reported as cancelled.
      w.after(w.req, UV_ECANCELED);
    }
  }
}

void run_block_job(uv_work_t* req) {
  block_job_t* j = static_cast<block_job_t*>(req->data);
  worker_scratch_t* s = scratch();
  if (s == nullptr) {
    j->status = kBlockFailed;
    j->error = "out of memory for decompression";
    return;
  }
  block_message_t block;
  if (decode_block_message(s->dctx, j->msg, j->size, s->buf.get(), kMaxBlockContent, &block,
                           &j->error) != 0) {
    j->status = kBlockRejected;
    return;
  }
  // Set before the write, so a write failure still tells the owner which block it was.
  j->devno = block.devno;
  j->offset = block.offset;
  j->length = block.length;
  int rc = agent_write_block(j->agent, block.devno, block.offset, block.data, block.length,
                             static_cast<int64_t>(time(nullptr)), &j->zero, &j->error);
  if (rc == kStoreRefused) j->status = kBlockRefused;
  if (rc == kStoreFailed) j->status = kBlockFailed;
}

// Undoing the charge and returning the copy to the pool come before `done`, so the callback sees
// the memory already released.
void after_block_job(uv_work_t* req, int status) {
  block_job_t* j = static_cast<block_job_t*>(req->data);
  // UV_ECANCELED: the job never reached the pool and took no slot.
  if (status != UV_ECANCELED) slot_freed(j->queue);
  if (status == UV_ECANCELED && j->status == 0) {
    j->status = kBlockFailed;
    j->error = "the job could not be run";
  }
  *j->mem.used -= j->charged;
  if (j->mem.share != nullptr) *j->mem.share -= j->charged;
  pool_put(j->mem.pool, reinterpret_cast<char*>(j->msg), j->capacity);
  j->msg = nullptr;
  j->done(j, j->status);
  delete j;
}

void run_sync_job(uv_work_t* req) {
  sync_job_t* j = static_cast<sync_job_t*>(req->data);
  const uint64_t start_ns = uv_hrtime();
  if (j->compact)
    j->status = agent_compact_journal(j->agent, &j->error);
  else
    j->status = agent_sync_written(j->agent, j->devnos, j->everything, &j->error);
  // uv_hrtime counts nanoseconds: 2,500,000,000 ns become 2.5 s.
  j->seconds = static_cast<double>(uv_hrtime() - start_ns) / 1e9;
}

void after_sync_job(uv_work_t* req, int status) {
  sync_job_t* j = static_cast<sync_job_t*>(req->data);
  agent_t* a = j->agent;
  a->busy--;
  // A cancelled job never held a slot, so it returns before slot_freed.
  if (status == UV_ECANCELED) {
    // Never run (the server is stopping at once): nothing failed, nothing
    // was made durable; the final sync of every agent still comes.
    j->status = -1;
    j->error = "cancelled";
    j->done(j, j->status);
    delete j;
    return;
  }
  slot_freed(j->queue);
  // A failed compaction leaves sync_failed alone: only a failed fsync makes later syncs of this
  // agent untrustworthy.
  if (j->status != 0 && j->compact) {
    log_error("compaction of the journal of agent %s failed: %s", a->name.c_str(), j->error.c_str());
  } else if (j->status != 0) {
    a->sync_failed = true;
    log_error("fsync of agent %s failed: %s", a->name.c_str(), j->error.c_str());
  }
  j->done(j, j->status);
  delete j;
}

int start_sync_job(uv_loop_t* loop, sync_job_t* j) {
  j->req.data = j;
  agent_t* a = j->agent;
  int rc = submit(loop, j->queue, a, &j->req, run_sync_job, after_sync_job);
  // On failure busy was never raised, and the job is freed here because `done` will not run.
  if (rc != 0) {
    delete j;
    log_error("cannot queue the sync of agent %s: %s", a->name.c_str(), uv_strerror(rc));
    return -1;
  }
  // Raised for a parked job too, so the agent's descriptors stay open while it waits.
  a->busy++;
  return 0;
}

}  // namespace

void work_queue_init(work_queue_t* q, uv_loop_t* loop, int slots) {
  q->loop = loop;
  // A count of 0 or below becomes 1; with no slots, parked jobs would never leave the queue.
  q->slots = slots > 0 ? slots : 1;
}

size_t work_queue_waiting(const work_queue_t* q) { return q->waiting_jobs; }

void work_queue_cancel_waiting(work_queue_t* q) {
  std::map<const agent_t*, std::deque<work_queue_t::waiting_t>> waiting;
  // Swapped out first, so a callback that queues new work finds an empty queue rather than the map
  // being walked.
  waiting.swap(q->waiting);
  q->turns.clear();
  q->waiting_jobs = 0;
  for (auto& kv : waiting)
    for (auto& w : kv.second) w.after(w.req, UV_ECANCELED);
}

int queue_block_job(uv_loop_t* loop, const ingest_memory_t& mem, agent_t* a, const void* msg,
                    size_t size, void* data, block_job_cb done, std::string* error,
                    work_queue_t* queue) {
  size_t capacity;
  char* copy = pool_get(mem.pool, size, &capacity);
  if (copy == nullptr) {
    *error = "out of memory for a block message";
    return -1;
  }
  memcpy(copy, msg, size);
  block_job_t* j = new block_job_t;
  j->req.data = j;
  j->data = data;
  j->agent = a;
  j->done = done;
  j->mem = mem;
  j->msg = reinterpret_cast<unsigned char*>(copy);
  j->size = size;
  j->capacity = capacity;
  j->queue = queue;
  // A direct hand-off cannot finish before this returns, because after callbacks run only on a
  // later loop turn; the charge below therefore always precedes its undoing.
  int rc = submit(loop, queue, a, &j->req, run_block_job, after_block_job);
  if (rc != 0) {
    pool_put(mem.pool, copy, capacity);
    delete j;
    *error = std::string("cannot queue work: ") + uv_strerror(rc);
    return -1;
  }
  // The charge is the buffer's capacity, not the message size: a 1000-byte message in a 1024-byte
  // buffer costs 1024 + 512 = 1536.
  j->charged = static_cast<int64_t>(capacity) + kBlockJobRecordBytes;
  *mem.used += j->charged;
  if (mem.share != nullptr) *mem.share += j->charged;
  return 0;
}

namespace {

// compact and everything stay false here; each caller sets what its kind needs.
sync_job_t* new_sync_job(agent_t* a, void* data, sync_job_cb done, work_queue_t* queue) {
  sync_job_t* j = new sync_job_t;
  j->data = data;
  j->agent = a;
  j->done = done;
  j->queue = queue;
  return j;
}

}  // namespace

int queue_compact_job(uv_loop_t* loop, agent_t* a, void* data, sync_job_cb done, work_queue_t* queue) {
  sync_job_t* j = new_sync_job(a, data, done, queue);
  j->compact = true;
  return start_sync_job(loop, j);
}

int queue_written_sync_job(uv_loop_t* loop, agent_t* a, std::vector<int> devnos, bool everything,
                           void* data, sync_job_cb done, work_queue_t* queue) {
  sync_job_t* j = new_sync_job(a, data, done, queue);
  j->everything = everything;
  j->devnos = std::move(devnos);
  return start_sync_job(loop, j);
}
