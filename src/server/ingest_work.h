// The work that runs off the event loop: decoding one block data message and
// writing it into an agent's image and journal, and making an agent's files
// durable. Jobs run on libuv's worker pool; each reports to whoever queued it
// through the callback it carries, on the loop thread. This module knows the
// agent's store, a buffer pool and a memory counter, and nothing of
// connections. Queue functions: loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include <string>
#include <vector>

#include "server/agent_store.h"
#include "server/buffer_pool.h"

// Status of a finished block job besides 0 (written and journalled).
constexpr int kBlockRejected = -1;  // the message breaks a rule of docs/protocol.md: the sender's fault
constexpr int kBlockFailed = -2;    // a local failure: memory, opening, writing or journalling

// Where block jobs take the copies of their messages from, and the counter
// (bytes) those copies are charged to while the jobs run. Both are the
// owner's and touched on the loop thread only.
struct ingest_memory_t {
  buffer_pool_t* pool;
  int64_t* used;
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
  block_job_cb done = nullptr;
  ingest_memory_t mem{};
  unsigned char* msg = nullptr;  // the message copy, owned by the job
  size_t size = 0;
  size_t capacity = 0;           // of the copy's buffer
  int status = 0;
};

// Copies the message `msg` (`size` bytes, marker included; the caller may
// reuse its buffer on return) into a buffer from mem.pool, charges the
// buffer's capacity to *mem.used and queues the job on `loop`. The block is
// checked as docs/protocol.md says ("What the server accepts") before
// anything is written. By the time `done` runs the copy is back in the pool
// and the charge is undone. Returns 0; or -1 with the reason in `error`,
// nothing charged and `done` never called.
int queue_block_job(uv_loop_t* loop, const ingest_memory_t& mem, agent_t* a, const void* msg,
                    size_t size, void* data, block_job_cb done, std::string* error);

struct sync_job_t;
// Runs on the loop thread when the sync is over, status 0 or -1; the job is
// freed on return.
typedef void (*sync_job_cb)(sync_job_t* job, int status);

struct sync_job_t {
  void* data = nullptr;      // the owner's; never touched here
  agent_t* agent = nullptr;  // whose files are synced
  std::string error;         // why, when status is -1

  // Private to ingest_work.
  uv_work_t req;
  sync_job_cb done = nullptr;
  int status = 0;
  bool written_only = false;  // agent_sync_written rather than agent_sync
  bool everything = false;    // for agent_sync_written
  std::vector<int> devnos;    // likewise
};

// Queues an fsync of every file of `a` (agent_sync). The sync is counted in
// a->busy until just before `done` runs, so the agent's descriptors stay
// open meanwhile. A failed sync is logged and sets a->sync_failed before
// `done` runs. Returns 0; or -1 (logged) when the job could not be queued,
// and `done` is never called.
int queue_sync_job(uv_loop_t* loop, agent_t* a, void* data, sync_job_cb done);

// Queues agent_sync_written(a, devnos, everything): what was written before
// this call becomes durable. Counted in a->busy and reported like
// queue_sync_job (a failure sets a->sync_failed and is logged). The caller
// runs at most one of these per agent at a time.
int queue_written_sync_job(uv_loop_t* loop, agent_t* a, std::vector<int> devnos, bool everything,
                           void* data, sync_job_cb done);
