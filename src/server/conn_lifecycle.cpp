#include "server/conn_lifecycle.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "server/buffer_pool.h"
#include "server/server_log.h"

namespace {

// Receive buffers carry their size in front so the free callback can give
// it back to the budget.
constexpr size_t kRxHeader = 16;
// A buffer this small (the first of every frame, and whole small frames) is
// always granted: every connection can read its next frame's length and a
// control command, whoever holds the budget. Charged like any other.
constexpr size_t kSmallBuffer = 65536;

void charge(conn_t* c, int64_t bytes) {
  c->srv->mem_used += bytes;
  if (c->agent != nullptr) c->agent->mem_used += bytes;
}

// True when a buffer of `capacity` bytes fits the budget and the share of
// the connection's address.
bool fits(const conn_t* c, int64_t capacity) {
  const server_t* srv = c->srv;
  if (srv->mem_used + capacity > srv->opts.memory_budget) return false;
  return c->agent == nullptr || c->agent->mem_used + capacity <= srv->opts.memory_per_address;
}

// What the next buffer of `c` will cost: the frame whose length it holds,
// or 0 when it needs none beyond what it has.
int64_t next_buffer(const conn_t* c) {
  const uv_msg_t& s = c->stream;
  if (s.buf == nullptr || s.filled < 4) return 0;
  uint32_t n;
  memcpy(&n, s.buf, sizeof n);
  int64_t need = static_cast<int64_t>(ntohl(n)) + 4 + static_cast<int64_t>(kRxHeader);
  if (need <= s.alloc_size || need <= static_cast<int64_t>(kSmallBuffer)) return 0;
  return need > static_cast<int64_t>(kPoolThreshold) ? static_cast<int64_t>(c->srv->pool.large) : need;
}

void rx_alloc(uv_handle_t* handle, size_t size, uv_buf_t* out) {
  conn_t* c = static_cast<conn_t*>(handle->data);
  server_t* srv = c->srv;
  *out = uv_buf_init(nullptr, 0);
  // Over the budget or the address's share: no buffer, which the framing
  // layer reports as UV_ENOBUFS, keeping what it holds; the connection then
  // waits for memory (conn_wait_for_memory).
  const size_t want = size + kRxHeader;
  if (want > kSmallBuffer + kRxHeader) {
    int64_t cost = want > kPoolThreshold ? static_cast<int64_t>(srv->pool.large) : static_cast<int64_t>(want);
    if (!fits(c, cost)) return;
  }
  size_t capacity;
  char* p = pool_get(&srv->pool, want, &capacity);
  if (p == nullptr) return;
  memcpy(p, &capacity, sizeof capacity);
  charge(c, static_cast<int64_t>(capacity));
  *out = uv_buf_init(p + kRxHeader, static_cast<unsigned>(capacity - kRxHeader));
}

void rx_free(uv_handle_t* handle, void* ptr) {
  if (ptr == nullptr) return;
  conn_t* c = static_cast<conn_t*>(handle->data);
  char* p = static_cast<char*>(ptr) - kRxHeader;
  size_t capacity;
  memcpy(&capacity, p, sizeof capacity);
  charge(c, -static_cast<int64_t>(capacity));
  pool_put(&c->srv->pool, p, capacity);
}

void stop_reading(conn_t* c) {
  if (c->reading) uv_msg_read_stop(&c->stream);
  c->reading = false;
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
  stop_reading(c);
  if (c->inflight > 0 || c->awaiting_sync > 0 || c->timers > 0 || c->shutdown_started) return;
  c->shutdown_started = true;
  c->shutdown_req.data = c;
  if (uv_shutdown(&c->shutdown_req, stream, on_shutdown) != 0) conn_close(c, c->drain_reason);
}

}  // namespace

void conn_close(conn_t* c, const std::string& reason) {
  if (c->closing) return;
  c->closing = true;
  if (!c->quiet)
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
  // A block waiting for its sync is an acknowledgement owed: it counts with
  // the replies not yet written, so a fast sender cannot pile up blocks
  // behind a slow sync. Memory is a connection's own wait: one that cannot
  // have its next buffer stops, the others go on.
  bool want = !srv->stopping && !c->paused_for_memory && c->inflight < srv->opts.max_inflight &&
              c->pending_replies + c->awaiting_sync < srv->opts.max_pending_replies;
  if (want && !c->reading) {
    c->reading = true;
    // Frames held back by an earlier stop may be delivered right here, to
    // on_message, which may stop reading again or close.
    int rc = uv_msg_read_start(&c->stream, rx_alloc, c->on_message, rx_free);
    if (rc != 0 && !c->closing) {
      c->reading = false;
      conn_close(c, std::string("cannot read: ") + uv_strerror(rc));
      return;
    }
  } else if (!want && c->reading) {
    stop_reading(c);
  }
}

void conn_wait_for_memory(conn_t* c) {
  if (c->closing || c->paused_for_memory) return;
  c->paused_for_memory = true;
  c->srv->paused_for_memory++;
  stop_reading(c);
}

void conn_charge(conn_t* c, int64_t bytes) { charge(c, bytes); }

bool conn_replies_stuck(conn_t* c, uint64_t now_ms, uint64_t limit_ms) {
  if (c->pending_replies == 0) {
    c->replies_waiting = false;
    return false;
  }
  if (!c->replies_waiting || c->replies_written != c->replies_seen) {
    c->replies_waiting = true;
    c->replies_waiting_since_ms = now_ms;
    c->replies_seen = c->replies_written;
    return false;
  }
  return now_ms - c->replies_waiting_since_ms >= limit_ms;
}

void conn_settle(conn_t* c) {
  if (c->closing)
    release_check(c);
  else
    conn_update(c);
}

void conns_resume_paused(server_t* srv) {
  if (srv->paused_for_memory == 0) return;
  std::vector<conn_t*> waiting;
  for (conn_t* c : srv->conns)
    if (c->paused_for_memory && !c->closing) waiting.push_back(c);
  // Those that received bytes most recently first: a peer that announced a
  // frame and went quiet long ago is served after one that is sending now.
  const uint64_t now = uv_now(srv->loop);
  auto recent = [now](const conn_t* c) { return c->stream.bytes_in != c->seen_bytes ? now : c->last_progress_ms; };
  std::stable_sort(waiting.begin(), waiting.end(),
                   [&](const conn_t* a, const conn_t* b) { return recent(a) > recent(b); });
  for (conn_t* c : waiting) {
    int64_t need = next_buffer(c);
    if (need > 0 && !fits(c, need)) continue;
    c->paused_for_memory = false;
    srv->paused_for_memory--;
    conn_update(c);
  }
}
