#include "server/conn_lifecycle.h"

#include <inttypes.h>
#include <string.h>

#include <vector>

#include "server/buffer_pool.h"
#include "server/server_log.h"

namespace {

// Receive buffers carry their size in front so the free callback can give
// it back to the budget.
constexpr size_t kRxHeader = 16;

void rx_alloc(uv_handle_t* handle, size_t size, uv_buf_t* out) {
  conn_t* c = static_cast<conn_t*>(handle->data);
  server_t* srv = c->srv;
  *out = uv_buf_init(nullptr, 0);
  // Over budget: no buffer, which the framing layer reports as UV_ENOBUFS.
  if (srv->mem_used + static_cast<int64_t>(size) > srv->opts.memory_budget) return;
  size_t capacity;
  char* p = pool_get(&srv->pool, size + kRxHeader, &capacity);
  if (p == nullptr) return;
  memcpy(p, &capacity, sizeof capacity);
  srv->mem_used += static_cast<int64_t>(capacity);
  *out = uv_buf_init(p + kRxHeader, static_cast<unsigned>(capacity - kRxHeader));
}

void rx_free(uv_handle_t* handle, void* ptr) {
  if (ptr == nullptr) return;
  conn_t* c = static_cast<conn_t*>(handle->data);
  char* p = static_cast<char*>(ptr) - kRxHeader;
  size_t capacity;
  memcpy(&capacity, p, sizeof capacity);
  c->srv->mem_used -= static_cast<int64_t>(capacity);
  pool_put(&c->srv->pool, p, capacity);
}

// Frees the record once its handle is closed and nothing refers to it any
// more (jobs, blocks waiting for their sync, timers, reply writes), then
// tells the server.
void release_check(conn_t* c) {
  if (!c->handle_closed || c->inflight > 0 || c->awaiting_sync > 0 || c->timers > 0 ||
      c->pending_replies > 0)
    return;
  server_t* srv = c->srv;
  agent_t* a = c->agent;
  srv->conns.erase(c);
  delete c;
  srv->on_conn_released(srv, a);
}

void on_closed(uv_handle_t* handle) {
  conn_t* c = static_cast<conn_t*>(handle->data);
  // A buffer still held (closed outside the read path) goes back here.
  if (c->stream.buf != nullptr) rx_free(handle, c->stream.buf);
  c->stream.buf = nullptr;
  c->stream.alloc_size = 0;
  c->stream.filled = 0;
  c->handle_closed = true;
  server_t* srv = c->srv;
  release_check(c);
  conns_resume_paused(srv);
}

void on_shutdown(uv_shutdown_t* req, int status) {
  conn_t* c = static_cast<conn_t*>(req->data);
  conn_close(c, status == 0 || status == UV_ECANCELED
                    ? c->drain_reason
                    : c->drain_reason + " (shutdown: " + uv_strerror(status) + ")");
}

// A draining connection reads no more; once no job, no block waiting for its
// sync and no timer is left it is shut down, which waits for queued replies
// to be written before we close.
void drain_step(conn_t* c) {
  uv_stream_t* stream = reinterpret_cast<uv_stream_t*>(&c->stream);
  if (c->reading) uv_read_stop(stream);
  c->reading = false;
  if (c->inflight > 0 || c->awaiting_sync > 0 || c->timers > 0 || c->shutdown_started) return;
  c->shutdown_started = true;
  c->shutdown_req.data = c;
  if (uv_shutdown(&c->shutdown_req, stream, on_shutdown) != 0) conn_close(c, c->drain_reason);
}

}  // namespace

void conn_close(conn_t* c, const std::string& reason) {
  if (c->closing) return;
  c->closing = true;
  log_info("connection closed peer=%s agent=%s id=%" PRIu64 " messages=%" PRIu64 " reason=%s",
           c->peer.c_str(), c->agent ? c->agent->name.c_str() : "-", c->id, c->messages,
           reason.c_str());
  if (c->paused_for_memory) {
    c->paused_for_memory = false;
    c->srv->paused_for_memory--;
  }
  c->reading = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&c->stream), on_closed);
}

void conn_drain(conn_t* c, const std::string& reason) {
  if (c->closing || c->draining) return;
  c->draining = true;
  c->drain_reason = reason;
  conn_update(c);
}

void conn_update(conn_t* c) {
  if (c->closing) return;
  if (c->draining) {
    drain_step(c);
    return;
  }
  server_t* srv = c->srv;
  bool over_memory = srv->mem_used > srv->opts.memory_budget / 2;
  // A block waiting for its sync is an acknowledgement owed: it counts with
  // the replies not yet written, so a fast sender cannot pile up blocks
  // behind a slow sync.
  bool want = !srv->stopping && !over_memory && c->inflight < srv->opts.max_inflight &&
              c->pending_replies + c->awaiting_sync < srv->opts.max_pending_replies;
  if (over_memory != c->paused_for_memory) {
    c->paused_for_memory = over_memory;
    srv->paused_for_memory += over_memory ? 1 : -1;
  }
  if (want && !c->reading) {
    int rc = uv_msg_read_start(&c->stream, rx_alloc, c->on_message, rx_free);
    if (rc != 0) {
      conn_close(c, std::string("cannot read: ") + uv_strerror(rc));
      return;
    }
    c->reading = true;
  } else if (!want && c->reading) {
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&c->stream));
    c->reading = false;
  }
}

void conn_settle(conn_t* c) {
  if (c->closing)
    release_check(c);
  else
    conn_update(c);
}

void conns_resume_paused(server_t* srv) {
  if (srv->paused_for_memory == 0 || srv->mem_used > srv->opts.memory_budget / 2) return;
  std::vector<conn_t*> waiting;
  for (conn_t* c : srv->conns)
    if (c->paused_for_memory) waiting.push_back(c);
  for (conn_t* c : waiting) conn_update(c);
}
