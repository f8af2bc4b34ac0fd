// What the server writes down for `blockferry-server status`: a small text
// file per agent (DIR/<agent>/state), replaced whole through a rename, and
// the run marker DIR/.server, which a running server holds locked. Readers
// take any bytes (an older server's file, a damaged one): a field they
// cannot read is reported unknown, never trusted, and at most
// kAgentStateMaxBytes are read. Any thread; no shared state.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

constexpr char kAgentStateName[] = "state";
constexpr char kAgentStateTempName[] = "state.tmp";
constexpr char kRunMarkerName[] = ".server";
// First line of a state file; another version is not read.
constexpr char kAgentStateHeader[] = "blockferry-agent-state 1";
constexpr char kRunMarkerHeader[] = "blockferry-server-run 1";
// Files larger than this are damaged: only this much is read.
constexpr size_t kAgentStateMaxBytes = 4096;
// A run token longer than this is cut when written.
constexpr size_t kRunTokenMaxBytes = 64;

struct agent_state_t {
  uint64_t bytes_received = 0;  // block bytes applied since the agent was first seen
  int64_t last_block = 0;       // unix seconds of the last block applied; 0: none yet
  int64_t last_sync = 0;        // unix seconds of the last sync that covered it; 0: none yet
  bool connected = false;       // a connection of it was open when the file was written
  std::string run;              // the token of the server run that wrote it
};

// A state file as read: each field says whether it was there and valid.
struct agent_state_read_t {
  agent_state_t state;
  bool has_bytes = false;
  bool has_last_block = false;
  bool has_last_sync = false;
  bool has_connected = false;
};

// The file's text: the header, then one key=value line per field.
std::string format_agent_state(const agent_state_t& s);

// Reads `text`; unknown keys are skipped, a bad value leaves its field
// unknown, another header leaves every field unknown.
agent_state_read_t parse_agent_state(const std::string& text);

// Replaces the state file in the agent's directory `dir_fd`: writes
// kAgentStateTempName (0600, of `owner`, never through a link), then renames
// it over kAgentStateName, so a reader sees the old file or the new one.
// Returns 0, or -1 with `error` (the old file is then left as it was).
int write_agent_state(int dir_fd, uid_t owner, const agent_state_t& s, std::string* error);

// Reads the state file of the agent's directory `dir_fd`. Returns 0 with
// `out` filled (fields unknown where the file is damaged), or -1 with errno
// (ENOENT: there is none) and `error`.
int read_agent_state(int dir_fd, uid_t owner, agent_state_read_t* out, std::string* error);

// Takes the run marker in the root `root_fd`: creates or opens it, locks it
// (an open file description lock, held until the descriptor closes, so a
// killed server leaves no stale lock) and writes the pid, the start time and
// `token` into it.
// Returns the descriptor to keep open while the server runs; -1 with
// `error` when it cannot, also when another process holds it.
int run_marker_take(int root_fd, uid_t owner, const std::string& token, std::string* error);

struct run_marker_t {
  bool running = false;  // a live process holds the lock
  int64_t pid = 0;       // as written by it; 0: unknown
  int64_t started = 0;   // unix seconds; 0: unknown
  std::string token;     // "" unknown
};

// Whether a server runs on the root `root_fd`, and which one. A missing or
// unlocked marker means none. Never blocks, and takes no lock: a server
// starting meanwhile never finds the marker held by a probe.
run_marker_t run_marker_probe(int root_fd, uid_t owner);
