#include "server/ingest_work.h"

#include <string.h>
#include <time.h>
#include <xxhash.h>
#include <zstd.h>

#include <memory>

#include "proto/block_message_decode.h"
#include "server/image_writer.h"
#include "server/server_log.h"

namespace {

// Each worker thread keeps its own decompression context and a buffer for
// the largest content a message may hold, so jobs allocate nothing large.
struct worker_scratch_t {
  ZSTD_DCtx* dctx = nullptr;
  std::unique_ptr<unsigned char[]> buf;
  ~worker_scratch_t() { ZSTD_freeDCtx(dctx); }
};

worker_scratch_t* scratch() {
  thread_local worker_scratch_t s;
  if (s.dctx == nullptr) s.dctx = ZSTD_createDCtx();
  if (!s.buf) s.buf.reset(new (std::nothrow) unsigned char[kMaxBlockContent]);
  return s.dctx && s.buf ? &s : nullptr;
}

// Image first, journal second: a journal record always names bytes that are
// already on the image.
int write_block(block_job_t* j, const block_message_t& block) {
  image_file_t* img = agent_image(j->agent, block.devno, &j->error);
  if (img == nullptr) return -1;
  if (image_apply_block(img, block.offset, block.data, static_cast<size_t>(block.length), &j->zero,
                        &j->error) != 0)
    return -1;
  return agent_append_binlog(j->agent, static_cast<int64_t>(time(nullptr)), block.devno,
                             block.offset, block.length,
                             XXH64(block.data, static_cast<size_t>(block.length), 0), &j->error);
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
  j->devno = block.devno;
  j->offset = block.offset;
  j->length = block.length;
  if (write_block(j, block) != 0) j->status = kBlockFailed;
}

void after_block_job(uv_work_t* req, int /*status*/) {
  block_job_t* j = static_cast<block_job_t*>(req->data);
  *j->mem.used -= static_cast<int64_t>(j->capacity);
  pool_put(j->mem.pool, reinterpret_cast<char*>(j->msg), j->capacity);
  j->msg = nullptr;
  j->done(j, j->status);
  delete j;
}

void run_sync_job(uv_work_t* req) {
  sync_job_t* j = static_cast<sync_job_t*>(req->data);
  j->status = j->written_only
                  ? agent_sync_written(j->agent, j->devnos, j->everything, &j->error)
                  : agent_sync(j->agent, &j->error);
}

void after_sync_job(uv_work_t* req, int /*status*/) {
  sync_job_t* j = static_cast<sync_job_t*>(req->data);
  agent_t* a = j->agent;
  a->busy--;
  if (j->status != 0) {
    a->sync_failed = true;
    log_error("fsync of agent %s failed: %s", a->name.c_str(), j->error.c_str());
  }
  j->done(j, j->status);
  delete j;
}

int start_sync_job(uv_loop_t* loop, sync_job_t* j) {
  j->req.data = j;
  agent_t* a = j->agent;
  int rc = uv_queue_work(loop, &j->req, run_sync_job, after_sync_job);
  if (rc != 0) {
    delete j;
    log_error("cannot queue the sync of agent %s: %s", a->name.c_str(), uv_strerror(rc));
    return -1;
  }
  a->busy++;
  return 0;
}

}  // namespace

int queue_block_job(uv_loop_t* loop, const ingest_memory_t& mem, agent_t* a, const void* msg,
                    size_t size, void* data, block_job_cb done, std::string* error) {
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
  int rc = uv_queue_work(loop, &j->req, run_block_job, after_block_job);
  if (rc != 0) {
    pool_put(mem.pool, copy, capacity);
    delete j;
    *error = std::string("cannot queue work: ") + uv_strerror(rc);
    return -1;
  }
  *mem.used += static_cast<int64_t>(capacity);
  return 0;
}

int queue_sync_job(uv_loop_t* loop, agent_t* a, void* data, sync_job_cb done) {
  sync_job_t* j = new sync_job_t;
  j->data = data;
  j->agent = a;
  j->done = done;
  return start_sync_job(loop, j);
}

int queue_written_sync_job(uv_loop_t* loop, agent_t* a, std::vector<int> devnos, bool everything,
                           void* data, sync_job_cb done) {
  sync_job_t* j = new sync_job_t;
  j->data = data;
  j->agent = a;
  j->done = done;
  j->written_only = true;
  j->everything = everything;
  j->devnos = std::move(devnos);
  return start_sync_job(loop, j);
}
