#include "server/watch_writer.h"

#include <errno.h>
#include <inttypes.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>

#include "server/agent_state_file.h"
#include "server/metrics_file.h"
#include "server/private_files.h"
#include "server/server_log.h"

namespace {

bool agent_connected(const server_t* srv, const std::string& name) {
  auto it = srv->agents.find(name);
  return it != srv->agents.end() && it->second->connections > 0;
}

// Reads once what earlier runs wrote down, so bytes received keep adding up
// across restarts. A damaged file is said once; counting then starts over.
void load_earlier_state(server_t* srv, const std::string& name, agent_watch_t* w, int dir_fd) {
  w->loaded = true;
  agent_state_read_t r;
  std::string error;
  if (read_agent_state(dir_fd, srv->uid, &r, &error) != 0) {
    if (errno != ENOENT) log_error("state file of agent %s unreadable: %s", name.c_str(), error.c_str());
    return;
  }
  if (!r.has_bytes)
    log_error("state file of agent %s is damaged: bytes received counted from now", name.c_str());
  w->bytes_before = r.state.bytes_received;
  if (r.has_last_block) w->last_block = std::max(w->last_block, r.state.last_block);
  if (r.has_last_sync) w->last_sync = std::max(w->last_sync, r.state.last_sync);
}

void write_state(server_t* srv, const std::string& name, agent_watch_t* w, bool connected) {
  bool created;
  std::string error;
  int dir_fd = private_dir_at(srv->root_fd, agent_dir_name(name), false, srv->uid, &created, &error);
  if (dir_fd < 0) {
    // No directory (removed by hand): nothing to keep up to date.
    if (errno != ENOENT) log_error("cannot write the state of agent %s: %s", name.c_str(), error.c_str());
    w->dirty = false;
    return;
  }
  if (!w->loaded) load_earlier_state(srv, name, w, dir_fd);
  agent_state_t s;
  s.bytes_received = w->bytes_before + w->bytes;
  s.last_block = w->last_block;
  s.last_sync = w->last_sync;
  s.connected = connected;
  s.run = srv->run_token;
  if (write_agent_state(dir_fd, srv->uid, s, &error) != 0) {
    log_error("cannot write the state of agent %s: %s", name.c_str(), error.c_str());
  } else {
    w->dirty = false;
    w->written_connected = connected;
  }
  close(dir_fd);
}

int64_t free_bytes(int root_fd) {
  struct statvfs vfs;
  if (fstatvfs(root_fd, &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

metrics_snapshot_t snapshot(const server_t* srv) {
  metrics_snapshot_t m;
  for (const auto& kv : srv->watch)
    m.agents.push_back(agent_metrics_t{kv.first, kv.second.blocks, kv.second.bytes, kv.second.acks});
  m.syncs = srv->sync_totals.syncs;
  m.sync_failures = srv->sync_totals.failed;
  m.sync_seconds = srv->sync_totals.seconds;
  m.connections_open = srv->conns.size();
  m.refused_not_allowed = srv->stats.not_allowed;
  m.refused_global_limit = srv->stats.over_global_limit;
  m.refused_address_limit = srv->stats.over_address_limit;
  m.free_bytes = free_bytes(srv->root_fd);
  return m;
}

void write_metrics(server_t* srv) {
  if (srv->opts.metrics_file.empty()) return;
  std::string error;
  if (write_metrics_file(srv->opts.metrics_file, format_metrics(snapshot(srv)), &error) == 0) {
    srv->metrics_error.clear();
  } else if (error != srv->metrics_error) {
    // Once per distinct failure, not every few seconds.
    log_error("%s", error.c_str());
    srv->metrics_error = error;
  }
}

// An agent connected in this run that has not sent a block yet (an
// incremental run with nothing changed) is tracked once its directory from
// an earlier run is seen; one without a directory has nothing to show.
void track_connected_agents(server_t* srv) {
  for (const auto& kv : srv->agents) {
    if (kv.second->connections == 0 || srv->watch.count(kv.first) > 0) continue;
    struct stat st;
    if (fstatat(srv->root_fd, agent_dir_name(kv.first).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      srv->watch[kv.first];
  }
}

// Only what changed is written: an idle agent costs nothing.
void write_changed_states(server_t* srv) {
  track_connected_agents(srv);
  for (auto& kv : srv->watch) {
    bool connected = agent_connected(srv, kv.first);
    if (kv.second.dirty || connected != kv.second.written_connected)
      write_state(srv, kv.first, &kv.second, connected);
  }
}

void on_watch_tick(uv_timer_t* timer) {
  server_t* srv = static_cast<server_t*>(timer->data);
  write_changed_states(srv);
  write_metrics(srv);
}

}  // namespace

int watch_take_marker(server_t* srv, std::string* error) {
  // Unique per run: a state file names the run that wrote it, so status
  // does not take an earlier run's "connected" for this one's.
  srv->run_token = std::to_string(getpid()) + "-" + std::to_string(uv_hrtime());
  srv->marker_fd = run_marker_take(srv->root_fd, srv->uid, srv->run_token, error);
  if (srv->marker_fd < 0) *error = srv->opts.dir + ": " + *error;
  return srv->marker_fd < 0 ? -1 : 0;
}

void watch_start(server_t* srv) {
  uv_timer_init(srv->loop, &srv->watch_timer);
  srv->watch_timer.data = srv;
  const uint64_t every = static_cast<uint64_t>(srv->opts.state_interval_ms);
  uv_timer_start(&srv->watch_timer, on_watch_tick, every, every);
  write_metrics(srv);
}

void watch_agent_forgotten(server_t* srv, const std::string& name) {
  auto it = srv->watch.find(name);
  if (it != srv->watch.end()) write_state(srv, name, &it->second, false);
}

void watch_finish(server_t* srv) {
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->watch_timer), nullptr);
  for (auto& kv : srv->watch) write_state(srv, kv.first, &kv.second, false);
  write_metrics(srv);
  close(srv->marker_fd);
  srv->marker_fd = -1;
}
