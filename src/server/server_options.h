// The server's command line: where images go, which addresses to listen on,
// limits, and the fault-injection switches the test suites use. Parsed once
// on the main thread before the loop starts; read-only afterwards.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "proto/wire_constants.h"
#include "server/access_list.h"

constexpr int kServerDefaultPort = bf_proto::kServerPort;
// Group commit defaults (README, "Durable acknowledgements", says how they
// were chosen).
constexpr int kSyncIntervalDefaultMs = 5;
constexpr int kSyncBatchDefaultMiB = 32;
// Limits a peer meets (README, "The replication server", and
// docs/protocol.md, "Limits").
constexpr int64_t kMaxImageSizeDefault = int64_t{64} << 40;  // 64 TiB: larger than any one disk sold
constexpr int64_t kAgentQuotaDefault = int64_t{64} << 40;    // 64 TiB: several large disks
constexpr int64_t kMinFreeDefault = int64_t{1} << 30;        // 1 GiB kept free on the replicas' file system
constexpr int kMaxDevicesDefault = 64;
constexpr int kOpenImagesDefault = 8;
constexpr int kPerAddressConnectionsDefault = 32;  // the agent uses ten, and reconnects
constexpr int kFrameTimeoutDefaultS = 60;
constexpr int kIdleTimeoutDefaultS = 300;
constexpr int kReplyTimeoutDefaultS = 120;
constexpr int kMemoryPerAddressDefaultMiB = 256;
constexpr int64_t kJournalCompactDefault = int64_t{64} << 20;  // 64 MiB
// The agents' state files and the metrics file are brought up to date this
// often: fresh enough for an operator's look or a scrape every 15 s, and a
// few small writes per agent a minute.
constexpr int kStateIntervalDefaultMs = 5000;

// One address to listen on.
struct listen_addr_t {
  std::string host;  // literal IPv4 or IPv6 address ("0.0.0.0", "::")
  int port;          // 0 asks the system for a free port
};

// Faults a test can switch on; every one is off (0 / -1) by default.
struct fault_options_t {
  int close_after_messages = 0;   // close a connection after it delivered this many messages
  int drop_ack_every = 0;         // never send the acknowledgement of every Nth block
  int ack_delay_ms = 0;           // hold each acknowledgement this long before sending it
  int64_t binlog_size = -1;       // report this binlog size instead of the real one
};

struct server_options_t {
  std::string dir;                       // root of the per-agent directories
  std::vector<listen_addr_t> listen;     // empty: every IPv4 and IPv6 address, port 3389
  std::string log_file;                  // empty: stderr
  std::string metrics_file;              // empty: no metrics file
  int state_interval_ms = kStateIntervalDefaultMs;  // state files and metrics file rewritten this often
  int binlog_interval_ms = 30000;        // period of the binlog size report
  int stats_every_blocks = 1000;         // a totals line after this many blocks
  int max_connections = 1024;            // further connections are closed at once
  int max_connections_per_address = kPerAddressConnectionsDefault;  // likewise, from one address
  std::vector<cidr_t> allow;             // empty: every address may connect
  int64_t max_image_size = kMaxImageSizeDefault;  // bytes (offset + length) an image may reach; 0: no limit
  int64_t agent_quota = kAgentQuotaDefault;       // bytes an agent's files may occupy; 0: no limit
  int64_t min_free_space = kMinFreeDefault;       // blocks with data are refused below this; 0: no floor
  int max_devices = kMaxDevicesDefault;  // device numbers 0 .. N-1 per agent
  int open_images = kOpenImagesDefault;  // images one agent keeps open at once
  int frame_timeout_s = kFrameTimeoutDefaultS;  // a frame whose length is known must complete within this
  int idle_timeout_s = kIdleTimeoutDefaultS;    // a connection that sends nothing and is owed nothing is closed after this
  int reply_timeout_s = kReplyTimeoutDefaultS;  // a connection whose replies wait this long without one written is closed
  int64_t memory_per_address = int64_t{kMemoryPerAddressDefaultMiB} << 20;  // one address's share of the memory budget
  int64_t journal_compact_size = kJournalCompactDefault;  // a journal is compacted from this size on (and once doubled)
  int max_inflight = 4;                  // messages a connection may have in work before reading pauses
  int max_pending_replies = 256;         // unsent replies a connection may have before reading pauses
  int64_t memory_budget = 1024LL << 20;  // bytes for receive buffers and queued messages
  int sync_interval_ms = kSyncIntervalDefaultMs;  // a batch of written blocks is synced this long after its first
  int64_t sync_batch_bytes = int64_t{kSyncBatchDefaultMiB} << 20;  // ... or once it holds this many bytes
  bool unsafe_ack_before_sync = false;   // acknowledge once written, before any sync
  fault_options_t fault;
};

// Parses argv. Returns 0 with `opts` filled, 1 when --help or --version was
// asked (answered on stdout), -1 with a one-line reason in `error` otherwise.
int parse_server_options(int argc, char** argv, server_options_t* opts, std::string* error);

// Parses a size in bytes with an optional binary unit: "4096", "512K", "64M",
// "1G", "16T" (K = 1024 bytes ...; upper or lower case). True with `bytes`.
bool parse_size(const std::string& text, int64_t* bytes);

// Parses "ADDR:PORT", "[V6ADDR]:PORT". Returns 0 or -1.
int parse_listen_addr(const std::string& text, listen_addr_t* out);

// The --help text.
const char* server_usage();
