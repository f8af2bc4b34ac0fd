// Start, stop and the periodic duties of the server, and what happens when a
// connection record is freed or a sync ends. The per-connection work is in
// connection.cpp; the server learns of it through the callbacks it installs
// in server_t.
#include "server/server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <inttypes.h>

#include <algorithm>
#include <memory>
#include <string>

#include "proto/block_message_decode.h"
#include "server/conn_lifecycle.h"
#include "server/group_commit.h"
#include "server/ingest_work.h"
#include "server/listener.h"
#include "server/private_files.h"
#include "server/reply_sender.h"
#include "server/server_log.h"
#include "server/server_state.h"
#include "server/stats.h"
#include "server/storage_io.h"
#include "server/watch_writer.h"

namespace {

// How long a stop waits for peers to take their last replies.
constexpr uint64_t kStopDeadlineMs = 5000;
// Period of the check of deadlines and idle connections.
constexpr uint64_t kTickMs = 1000;
// A frame that got no byte for this long while another connection waits for
// memory is given up, so that holders cannot keep the budget from others.
constexpr uint64_t kStalledFrameMs = 5000;
// Descriptors kept out of the files' budget beside the connections: the
// listeners, the log, libuv's own, accept's spare.
constexpr int kReservedDescriptors = 64;
// Room beside the largest frame in every pooled buffer: a receive buffer
// holds its size header and the frame's length prefix too.
constexpr size_t kPoolSlack = 64;

void on_binlog_tick(uv_timer_t* timer) {
  server_t* srv = static_cast<server_t*>(timer->data);
  send_binlog_reports(srv);
  conns_resume_paused(srv);
}

void on_stop_deadline(uv_timer_t* timer) {
  server_t* srv = static_cast<server_t*>(timer->data);
  std::vector<conn_t*> left(srv->conns.begin(), srv->conns.end());
  for (conn_t* c : left) conn_close(c, "server stopping: replies not taken in time");
}

void on_stop_async(uv_async_t* async) { server_begin_stop(static_cast<server_t*>(async->data)); }

void on_signal(uv_signal_t* handle, int signum) {
  server_t* srv = static_cast<server_t*>(handle->data);
  log_info("signal %d received, stopping", signum);
  server_begin_stop(srv);
}

bool frame_in_progress(const conn_t* c) {
  const uv_msg_t& s = c->stream;
  if (s.buf == nullptr || s.filled < 4) return false;
  uint32_t n;
  memcpy(&n, s.buf, sizeof n);
  return static_cast<int64_t>(s.filled) < static_cast<int64_t>(ntohl(n)) + 4;
}

// Once a second: a frame must complete within --frame-timeout-s of its
// length coming (counted only while the server reads that connection), a
// connection that sends nothing and is owed nothing goes after
// --idle-timeout-s, one whose peer takes none of its replies for
// --reply-timeout-s goes (its replies would hold memory and its agent's
// record for ever), and while connections wait for memory as many of those
// whose frames have been stalled longest (for kStalledFrameMs) make room.
void on_tick(uv_timer_t* timer) {
  server_t* srv = static_cast<server_t*>(timer->data);
  uint64_t now = uv_now(srv->loop);
  const uint64_t frame_limit = static_cast<uint64_t>(srv->opts.frame_timeout_s) * 1000;
  const uint64_t idle_limit = static_cast<uint64_t>(srv->opts.idle_timeout_s) * 1000;
  const uint64_t reply_limit = static_cast<uint64_t>(srv->opts.reply_timeout_s) * 1000;
  std::vector<std::pair<conn_t*, std::string>> closing;
  std::vector<conn_t*> stalled;  // frames with no byte for kStalledFrameMs
  for (conn_t* c : srv->conns) {
    if (c->closing || c->agent == nullptr) continue;
    if (c->stream.bytes_in != c->seen_bytes) {
      c->seen_bytes = c->stream.bytes_in;
      c->last_progress_ms = now;
    }
    if (conn_replies_stuck(c, now, reply_limit)) {
      closing.emplace_back(c, "replies not read for " + std::to_string(srv->opts.reply_timeout_s) + " s");
      continue;
    }
    if (frame_in_progress(c) && c->reading) {
      if (c->frame_since_ms == 0 || c->frame_messages != c->messages) {
        c->frame_since_ms = now;
        c->frame_messages = c->messages;
      } else if (now - c->frame_since_ms >= frame_limit) {
        closing.emplace_back(c, "frame not complete " + std::to_string(srv->opts.frame_timeout_s) +
                                    " s after its length came");
        continue;
      }
      if (now - c->last_progress_ms >= kStalledFrameMs) stalled.push_back(c);
    } else {
      c->frame_since_ms = 0;
    }
    bool owed = c->inflight > 0 || c->awaiting_sync > 0 || c->pending_replies > 0 || c->timers > 0;
    if (!owed && !c->paused_for_memory && !c->draining && now - c->last_progress_ms >= idle_limit)
      closing.emplace_back(c, "idle for " + std::to_string(srv->opts.idle_timeout_s) + " s");
  }
  // As many of the longest stalled as connections wait for memory: each
  // holds a frame's buffer that one of them can take.
  std::sort(stalled.begin(), stalled.end(),
            [](const conn_t* a, const conn_t* b) { return a->last_progress_ms < b->last_progress_ms; });
  for (size_t i = 0; i < stalled.size() && i < static_cast<size_t>(srv->paused_for_memory); i++)
    closing.emplace_back(stalled[i], "frame stalled while other connections wait for memory");
  for (auto& cr : closing) {
    srv->stats.timed_out++;
    conn_close(cr.first, cr.second);
  }
}

// The descriptor limit split between connections and files: raised to the
// hard limit, then whatever the connections and a reserve leave goes to the
// agents' directories, journals and images. Logged once.
void plan_descriptors(server_t* srv) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  const int64_t total = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<int64_t>(rl.rlim_cur);
  int64_t files = total - srv->opts.max_connections - kReservedDescriptors;
  if (files < total / 2) {
    // Too few for the configured connections: both get a share.
    files = total / 2;
    int64_t conns = total - files - kReservedDescriptors;
    if (conns < 1) conns = 1;
    log_error("descriptor limit %" PRId64 " is too small for --max-connections %d: at most %" PRId64
              " connections (raise LimitNOFILE or ulimit -n)",
              total, srv->opts.max_connections, conns);
    srv->opts.max_connections = static_cast<int>(conns);
  }
  srv->limits.files_limit = static_cast<int>(std::min<int64_t>(files, INT32_MAX));
  log_info("descriptors: limit %" PRId64 ", connections %d, agents' files %d", total,
           srv->opts.max_connections, srv->limits.files_limit);
}

int pool_threads() {
  const char* env = getenv("UV_THREADPOOL_SIZE");
  int n = env != nullptr ? atoi(env) : 0;
  return n > 0 ? std::min(n, 1024) : 4;
}

// Final step of a stop: runs once no connection and no job is left.
void maybe_finish(server_t* srv) {
  if (!srv->stopping || srv->finished || !srv->conns.empty()) return;
  for (auto& kv : srv->agents)
    if (kv.second->busy > 0) return;
  for (auto& kv : srv->commits)
    if (commit_busy(kv.second.get())) return;
  srv->finished = true;
  for (auto& kv : srv->commits) commit_close(kv.second.get());
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->tick), nullptr);
  for (auto& kv : srv->agents) {
    agent_t* a = kv.second.get();
    std::string error;
    const uint64_t start_ns = uv_hrtime();
    int rc = agent_sync(a, &error);
    sync_totals_add(&srv->sync_totals, rc, static_cast<double>(uv_hrtime() - start_ns) / 1e9);
    if (rc != 0) {
      log_error("final fsync of agent %s failed: %s", a->name.c_str(), error.c_str());
      srv->exit_status = 1;
    } else if (!a->sync_failed) {
      // After a failed sync nothing of the agent counts as durable again.
      stats_agent_synced(srv, a);
    }
    agent_close_files(a);
  }
  stats_log_summary(srv);
  watch_finish(srv);
  pool_clear(&srv->pool);
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->binlog_timer), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->stop_deadline), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->stop_async), nullptr);
  if (srv->handle_signals) {
    uv_close(reinterpret_cast<uv_handle_t*>(&srv->sigint), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&srv->sigterm), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&srv->sighup), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&srv->sigquit), nullptr);
  }
}

void free_commit(commit_group_t* g) { delete g; }

// An agent without connections and without work left is forgotten: its
// files are closed and its record freed (a failed sync is remembered by
// name), so that addresses that come and go cost nothing once gone.
void maybe_drop(server_t* srv, agent_t* a) {
  if (srv->stopping || a->connections > 0 || a->busy > 0) return;
  auto g = srv->commits.find(a);
  if (g != srv->commits.end() && commit_busy(g->second.get())) return;
  if (a->sync_failed) srv->failed_agents.insert(a->name);
  agent_close_files(a);
  watch_agent_forgotten(srv, a->name);
  if (g != srv->commits.end()) {
    srv->stats.forgotten_syncs += g->second->syncs;
    srv->stats.forgotten_synced += g->second->items_synced;
    commit_close(g->second.release(), free_commit);
    srv->commits.erase(g);
  }
  srv->agents.erase(a->name);
}

void on_sync_done(server_t* srv, agent_t* a) {
  maybe_drop(srv, a);
  maybe_finish(srv);
}

// Who waits for the sync asked for when an agent's last connection went
// away. The agent is named, not pointed at: several departures can share one
// sync, and the first of them to hear of it may already forget the agent.
struct departure_t {
  server_t* srv;
  std::string agent;
};

void on_departure_synced(const commit_item_t& item, int status, const std::string& /*error*/) {
  std::unique_ptr<departure_t> d(static_cast<departure_t*>(item.data));
  server_t* srv = d->srv;
  auto it = srv->agents.find(d->agent);
  if (it != srv->agents.end()) {
    agent_t* a = it->second.get();
    if (status == 0) {
      stats_agent_synced(srv, a);
      log_info("images synced agent=%s", a->name.c_str());
    }
    maybe_drop(srv, a);
  }
  maybe_finish(srv);
}

// The agent's last connection is gone: what it sent is made durable by its
// group commit, so that departures coming fast share the syncs already
// running or queued rather than each queuing an fsync of every file.
void sync_after_departure(server_t* srv, agent_t* a) {
  auto g = srv->commits.find(a);
  if (g == srv->commits.end()) {
    maybe_drop(srv, a);
    return;
  }
  commit_item_t item;
  item.data = new departure_t{srv, a->name};
  item.done = on_departure_synced;
  item.everything = true;
  commit_add(g->second.get(), item);
}

void on_conn_released(server_t* srv, agent_t* a) {
  if (a != nullptr && --a->connections == 0 && !srv->stopping) {
    // An agent that never had a valid block has nothing on disk to sync.
    if (agent_files_open(a))
      sync_after_departure(srv, a);
    else
      maybe_drop(srv, a);
  }
  maybe_finish(srv);
}

}  // namespace

server_t* server_new() {
  server_t* srv = new server_t;
  srv->on_conn_released = on_conn_released;
  srv->on_sync_done = on_sync_done;
  return srv;
}

void server_free(server_t* srv) {
  pool_clear(&srv->pool);
  if (srv->root_fd >= 0) close(srv->root_fd);
  if (srv->marker_fd >= 0) close(srv->marker_fd);
  delete srv;
}

int server_start(server_t* srv, uv_loop_t* loop, const server_options_t& opts, bool handle_signals,
                 std::string* error) {
  srv->loop = loop;
  srv->opts = opts;
  srv->handle_signals = handle_signals;
  // Every message-sized buffer gets the largest frame plus the receive header.
  srv->pool.large = block_message_max_size() + kPoolSlack;
  srv->uid = geteuid();
  // A root made here is synced into its parent, so that the agents'
  // directories made in it later cannot vanish with it.
  srv->root_fd = open_root_dir(opts.dir, true, srv->uid, error);
  if (srv->root_fd < 0) return -1;
  if (watch_take_marker(srv, error) != 0) {
    close(srv->root_fd);
    srv->root_fd = -1;
    return -1;
  }
  srv->limits.max_image_size = opts.max_image_size;
  srv->limits.max_devices = opts.max_devices;
  srv->limits.quota = opts.agent_quota;
  srv->limits.min_free = opts.min_free_space;
  srv->limits.open_images = opts.open_images;
  plan_descriptors(srv);
  work_queue_init(&srv->work, loop, pool_threads());
  if (open_listeners(srv, error) != 0) {
    close(srv->root_fd);
    srv->root_fd = -1;
    close(srv->marker_fd);
    srv->marker_fd = -1;
    return -1;
  }

  uv_update_time(loop);
  srv->stats.start_ms = uv_now(loop);
  uv_timer_init(loop, &srv->binlog_timer);
  srv->binlog_timer.data = srv;
  uv_timer_start(&srv->binlog_timer, on_binlog_tick, static_cast<uint64_t>(opts.binlog_interval_ms),
                 static_cast<uint64_t>(opts.binlog_interval_ms));
  uv_timer_init(loop, &srv->stop_deadline);
  srv->stop_deadline.data = srv;
  uv_async_init(loop, &srv->stop_async, on_stop_async);
  srv->stop_async.data = srv;
  uv_timer_init(loop, &srv->tick);
  srv->tick.data = srv;
  uv_timer_start(&srv->tick, on_tick, kTickMs, kTickMs);
  watch_start(srv);
  if (handle_signals) {
    // SIGHUP (a closed terminal, a service manager) and SIGQUIT stop the
    // server like SIGTERM: never without the final fsync.
    struct {
      uv_signal_t* handle;
      int signum;
    } signals[] = {{&srv->sigint, SIGINT}, {&srv->sigterm, SIGTERM}, {&srv->sighup, SIGHUP},
                   {&srv->sigquit, SIGQUIT}};
    for (auto& s : signals) {
      uv_signal_init(loop, s.handle);
      s.handle->data = srv;
      uv_signal_start(s.handle, on_signal, s.signum);
    }
  }
  log_info("server started dir=%s acknowledgements=%s", opts.dir.c_str(),
           opts.unsafe_ack_before_sync ? "before sync (unsafe)" : "after sync");
  return 0;
}

int server_port(const server_t* srv) { return listener_port(srv); }

void server_begin_stop(server_t* srv) {
  if (srv->finished) return;
  if (srv->stopping) {
    // A second request: no more waiting for peers or for jobs not started.
    // Jobs already running end, then every image is fsynced as always.
    log_info("second stop request: closing every connection now");
    uv_timer_stop(&srv->stop_deadline);
    work_queue_cancel_waiting(&srv->work);
    std::vector<conn_t*> left(srv->conns.begin(), srv->conns.end());
    for (conn_t* c : left) {
      conn_close(c, "server stopping: second stop request");
      conn_cancel_delayed_acks(c);
    }
    maybe_finish(srv);
    return;
  }
  srv->stopping = true;
  log_info("stopping: %zu connection(s) to finish", srv->conns.size());
  close_listeners(srv);
  uv_timer_stop(&srv->binlog_timer);
  uv_timer_stop(&srv->tick);
  uv_timer_start(&srv->stop_deadline, on_stop_deadline, kStopDeadlineMs, 0);
  // Blocks written from now on are synced without waiting for a batch.
  for (auto& kv : srv->commits) commit_flush(kv.second.get());
  std::vector<conn_t*> open(srv->conns.begin(), srv->conns.end());
  for (conn_t* c : open) conn_drain(c, "server stopping");
  maybe_finish(srv);
}

void server_request_stop(server_t* srv) { uv_async_send(&srv->stop_async); }

int server_exit_status(const server_t* srv) { return srv->exit_status; }
