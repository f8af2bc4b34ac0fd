// The work that runs off the event loop: decoding one block data message and
// writing it into an agent's image and journal, making an agent's files
// durable, compacting its journal. Jobs run on libuv's worker pool, handed
// to it through a work queue that takes turns between agents, so that one
// agent's pile of jobs never holds another's behind it. Each job reports to
// whoever queued it through the callback it carries, on the loop thread.
// This module knows the agent's store, a buffer pool and a memory counter,
// and nothing of connections. Queue functions: loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "server/agent_store.h"
#include "server/buffer_pool.h"

// Status of a finished block job besides 0 (written and journalled).
constexpr int kBlockRejected = -1;  // the message breaks a rule of docs/protocol.md: the sender's fault
constexpr int kBlockFailed = -2;    // a local failure: memory, opening, writing or journalling
constexpr int kBlockRefused = -3;   // a limit of the agent or the server (agent_write_block): nothing written

// Bytes a block job's record costs besides its message copy, charged with it.
constexpr int64_t kBlockJobRecordBytes = 512;

// Hands jobs to libuv's pool `slots` at a time; the others wait in one queue
// per agent and go in turns, one agent after the other. Loop thread only.
struct work_queue_t {
  uv_loop_t* loop = nullptr;
  int slots = 4;         // jobs in the pool at once (libuv's threads)
  int running = 0;       // jobs handed to the pool and not yet over
  struct waiting_t {
    uv_work_t* req;
    uv_work_cb work;
    uv_after_work_cb after;
  };
  std::map<const agent_t*, std::deque<waiting_t>> waiting;  // per agent, oldest first
  std::deque<const agent_t*> turns;  // agents with waiting jobs, next first
  size_t waiting_jobs = 0;
};

// Ties `q` to `loop`; `slots` jobs run at once.
void work_queue_init(work_queue_t* q, uv_loop_t* loop, int slots);

// Jobs that wait in `q` (not yet in the pool).
size_t work_queue_waiting(const work_queue_t* q);

// Ends every job still waiting in `q` without running it: each reports as
// cancelled (a block job kBlockFailed, a sync job -1 without marking its
// agent failed). For a stop that must not wait.
void work_queue_cancel_waiting(work_queue_t* q);

// Where block jobs take the copies of their messages from, and the counters
// (bytes) those copies and the job records are charged to while the jobs
// run: the server's and, when given, the agent's. All are the owner's and
// touched on the loop thread only.
struct ingest_memory_t {
  buffer_pool_t* pool;
  int64_t* used;
  int64_t* share = nullptr;
};

struct block_job_t;
// Runs on the loop thread when the job is over; the job is freed on return.
typedef void (*block_job_cb)(block_job_t* job, int status);

struct block_job_t {
  void* data = nullptr;      // the owner's; never touched here
  agent_t* agent = nullptr;  // whose image and journal receive the block
  // Results, for the callback. devno, offset and length are set once the
  // message decoded: with status 0, and with kBlockFailed after decoding.
  int devno = 0;
  int64_t offset = 0;        // bytes
  int length = 0;            // bytes
  bool zero = false;         // the block was all zero and became a hole
  std::string error;         // one line saying why, when status is not 0

  // Private to ingest_work.
  uv_work_t req;
  work_queue_t* queue = nullptr;
  block_job_cb done = nullptr;
  ingest_memory_t mem{};
  int64_t charged = 0;           // bytes charged to the counters
  unsigned char* msg = nullptr;  // the message copy, owned by the job
  size_t size = 0;
  size_t capacity = 0;           // of the copy's buffer
  int status = 0;
};

// Copies the message `msg` (`size` bytes, marker included; the caller may
// reuse its buffer on return) into a buffer from mem.pool, charges the
// buffer's capacity and the job's record to *mem.used (and *mem.share) and
// queues the job on `loop`, through `queue` when given (else straight to
// libuv's pool). The block is checked as docs/protocol.md says ("What the
// server accepts") and against the agent's limits (agent_write_block) before
// anything is written. By the time `done` runs the copy is back in the pool
// and the charge is undone. Returns 0; or -1 with the reason in `error`,
// nothing charged and `done` never called.
int queue_block_job(uv_loop_t* loop, const ingest_memory_t& mem, agent_t* a, const void* msg,
                    size_t size, void* data, block_job_cb done, std::string* error,
                    work_queue_t* queue = nullptr);

struct sync_job_t;
// Runs on the loop thread when the sync is over, status 0 or -1; the job is
// freed on return.
typedef void (*sync_job_cb)(sync_job_t* job, int status);

struct sync_job_t {
  void* data = nullptr;      // the owner's; never touched here
  agent_t* agent = nullptr;  // whose files are synced
  std::string error;         // why, when status is -1
  double seconds = 0;        // time the sync or compaction took on its worker

  // Private to ingest_work.
  uv_work_t req;
  work_queue_t* queue = nullptr;
  sync_job_cb done = nullptr;
  int status = 0;
  bool compact = false;       // agent_compact_journal rather than a sync
  bool everything = false;    // for agent_sync_written
  std::vector<int> devnos;    // likewise
};

// Queues agent_sync_written(a, devnos, everything): what was written before
// this call becomes durable (everything: every file of `a`, as agent_sync).
// The sync is counted in a->busy until just before `done` runs, so the
// agent's descriptors stay open meanwhile. A failed sync is logged and sets
// a->sync_failed before `done` runs. Returns 0; or -1 (logged) when the job
// could not be queued, and `done` is never called. The caller runs at most
// one of these per agent at a time.
int queue_written_sync_job(uv_loop_t* loop, agent_t* a, std::vector<int> devnos, bool everything,
                           void* data, sync_job_cb done, work_queue_t* queue = nullptr);

// Queues agent_compact_journal(a), counted in a->busy like a sync. A failure
// is logged and leaves the journal as it was (it does not set sync_failed).
int queue_compact_job(uv_loop_t* loop, agent_t* a, void* data, sync_job_cb done,
                      work_queue_t* queue = nullptr);
