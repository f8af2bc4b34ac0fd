// The records the server's modules share: the server itself, one record per
// connection, and the running totals. Records only: no function is declared
// here. Where a lower module reports to a higher one, the record carries the
// callback the higher one installed. Everything here is owned and touched by
// the loop thread only; worker threads see agents and their own job records.
#pragma once

#include <stdint.h>
#include <uv.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proto/uv_msg_framing.h"
#include "server/agent_store.h"
#include "server/buffer_pool.h"
#include "server/group_commit.h"
#include "server/ingest_work.h"
#include "server/server_options.h"

struct server_t;

// Totals since start, for the periodic line and the summary.
struct server_stats_t {
  uint64_t blocks = 0;           // blocks applied
  uint64_t bytes = 0;            // block bytes applied
  uint64_t zero_blocks = 0;      // of those, all-zero blocks left as holes
  uint64_t acks_sent = 0;        // acknowledgements handed to the network
  uint64_t acks_dropped = 0;     // acknowledgements withheld by fault injection
  uint64_t acks_unsent = 0;      // blocks written whose connection closed before they could be acknowledged
  uint64_t connections = 0;      // connections accepted
  uint64_t rejected = 0;         // connections closed for bad input
  uint64_t refused = 0;          // blocks refused by a limit (quota, free space, image size, devices)
  uint64_t not_allowed = 0;      // connections closed at accept: address outside --allow
  uint64_t over_limit = 0;       // connections closed at accept: too many (in all, or from one address)
  uint64_t over_global_limit = 0;   // of those, over --max-connections
  uint64_t over_address_limit = 0;  // of those, over --max-connections-per-address
  uint64_t timed_out = 0;        // connections closed for a frame not completed in time, idle, or replies not read
  uint64_t forgotten_syncs = 0;  // group-commit syncs of agents already forgotten
  uint64_t forgotten_synced = 0; // and the items those syncs covered
  uint64_t start_ms = 0;         // uv_now at start
  uint64_t first_block_ms = 0;   // uv_now when the first block arrived; 0 before
};

// What the server tracks of one agent for its state file and the metrics,
// from its first block applied in this run on. Kept when the agent's record
// is forgotten, so counters never go back while the server runs.
struct agent_watch_t {
  uint64_t blocks = 0;          // blocks applied since the server started
  uint64_t bytes = 0;           // their bytes
  uint64_t acks = 0;            // acknowledgements sent since the server started
  uint64_t bytes_before = 0;    // bytes received in earlier runs, from its state file
  int64_t last_block = 0;       // unix seconds of the last block applied; 0: none
  int64_t last_sync = 0;        // unix seconds of the last sync covering it; 0: none
  bool loaded = false;          // its state file of an earlier run was read
  bool dirty = true;            // changed since its state file was written
  bool written_connected = false;  // `connected` in the state file last written
};

struct conn_t {
  uv_msg_t stream;  // first: the stream's `data` points back at this record
  server_t* srv = nullptr;
  agent_t* agent = nullptr;
  commit_group_t* commit = nullptr;  // the agent's group commit
  // Where this connection's frames go once reading starts; set by
  // connection.cpp when it accepts, called by conn_lifecycle's reads.
  uv_msg_read_cb on_message = nullptr;
  std::string peer;       // "address port", for the log
  uint64_t id = 0;
  uint64_t messages = 0;  // frames received
  int inflight = 0;         // jobs (block writes, syncs) not finished
  int awaiting_sync = 0;    // blocks written whose acknowledgement waits for their sync
  int pending_replies = 0;  // replies handed to libuv and not yet written
  int timers = 0;           // delayed acknowledgements waiting
  std::set<void*> delayed_acks;  // reply_sender's records of them, while their timers run
  bool reading = false;
  bool paused_for_memory = false;  // its next buffer did not fit the budget or its address's share
  bool quiet = false;              // closed at accept by a rate-limited rule: no line of its own
  // The periodic check's view (loop thread): bytes received when it last
  // looked, since when nothing came, since when the frame in progress runs.
  uint64_t seen_bytes = 0;
  uint64_t last_progress_ms = 0;
  uint64_t frame_since_ms = 0;     // 0: no frame in progress
  uint64_t frame_messages = 0;     // messages delivered when that frame was first seen
  // Replies written to the socket so far (reply_sender), and the check's
  // view of them: the count when it last looked and since when replies have
  // waited without one being written.
  uint64_t replies_written = 0;
  uint64_t replies_seen = 0;
  uint64_t replies_waiting_since_ms = 0;
  bool replies_waiting = false;    // replies waited at the check's last look
  bool draining = false;          // no more reading; close once replies are out
  bool shutdown_started = false;
  bool closing = false;           // uv_close called
  bool handle_closed = false;
  std::string drain_reason;
  uv_shutdown_t shutdown_req;
};

struct server_t {
  uv_loop_t* loop = nullptr;
  server_options_t opts;
  std::vector<uv_tcp_t*> listeners;
  std::map<std::string, std::unique_ptr<agent_t>> agents;  // by address text
  std::map<const agent_t*, std::unique_ptr<commit_group_t>> commits;  // one per agent
  std::set<conn_t*> conns;       // every connection record not yet released
  std::set<std::string> failed_agents;  // agents whose sync failed once (their records may be gone)
  server_stats_t stats;
  sync_totals_t sync_totals;     // every sync of agents' files, for the metrics
  std::map<std::string, agent_watch_t> watch;  // by agent address; see agent_watch_t
  std::string run_token;         // this run's token, in the run marker and the state files
  int marker_fd = -1;            // the run marker, locked while the server runs
  std::string metrics_error;     // the last failure to write the metrics file, logged once
  uv_timer_t watch_timer;        // every state_interval_ms: state files and metrics file
  int64_t mem_used = 0;          // bytes in receive buffers, queued messages, job and reply records
  buffer_pool_t pool;            // reused message-sized buffers
  int paused_for_memory = 0;     // connections waiting for memory to free up
  int root_fd = -1;              // the root directory, open from start to free
  uid_t uid = 0;                 // the server's user: every entry under the root is its
  store_limits_t limits;         // what each agent may use; the descriptor budget
  work_queue_t work;             // jobs take turns per agent before the worker pool
  uv_timer_t tick;               // once a second: deadlines, idle connections, stalled frames
  uint64_t refused_log_ms = 0;   // when the last rate-limited refusal line was written
  uint64_t refused_unlogged = 0; // refusals at accept since that line
  uint64_t next_conn_id = 1;
  uint64_t blocks_seen = 0;      // blocks applied, for the drop-every-Nth fault
  bool stopping = false;
  bool finished = false;
  int exit_status = 0;           // 1 when the final sync failed
  bool handle_signals = false;
  uv_timer_t binlog_timer;
  uv_timer_t stop_deadline;
  uv_async_t stop_async;
  uv_signal_t sigint, sigterm, sighup, sigquit;

  // Installed by server_new (server.cpp); the connection modules report
  // upward through them.
  // A connection record was freed; `a` is its agent, null when the
  // connection never reached one.
  void (*on_conn_released)(server_t* srv, agent_t* a) = nullptr;
  // A sync job a connection queued for `a` has ended and its callback ran.
  void (*on_sync_done)(server_t* srv, agent_t* a) = nullptr;
};
