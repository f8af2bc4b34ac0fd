// The metrics file: the server's counters in the Prometheus text exposition
// format, for node exporter's text-file collector. Formatting is a plain
// function of a snapshot; the file is replaced through a rename so that a
// reader never sees half of it. Any thread; no shared state.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Counters of one agent since the server started.
struct agent_metrics_t {
  std::string agent;   // its address, as the server names it
  uint64_t blocks = 0;  // blocks applied
  uint64_t bytes = 0;   // their bytes
  uint64_t acks = 0;    // acknowledgements sent
};

struct metrics_snapshot_t {
  std::vector<agent_metrics_t> agents;
  uint64_t syncs = 0;             // syncs of agents' files finished, failed ones too
  uint64_t sync_failures = 0;     // of those, failed
  double sync_seconds = 0;        // time spent in them, summed
  uint64_t connections_open = 0;
  uint64_t refused_not_allowed = 0;    // address outside --allow
  uint64_t refused_global_limit = 0;   // --max-connections reached
  uint64_t refused_address_limit = 0;  // --max-connections-per-address reached
  int64_t free_bytes = -1;        // free on the replicas' file system; -1: unknown (left out)
};

// A label value escaped as the format wants: backslash, double quote and
// newline become \\, \" and \n.
std::string prometheus_label_value(const std::string& value);

// The whole file: # HELP and # TYPE lines, then the samples, names
// prefixed blockferry_server_.
std::string format_metrics(const metrics_snapshot_t& m);

// Replaces `path` with `text`: writes PATH.tmp (0644: the exporter reads it,
// and it holds no replica data), then renames it over `path`. Returns 0, or
// -1 with `error` (`path` is then left as it was, the temporary file removed).
int write_metrics_file(const std::string& path, const std::string& text, std::string* error);

// The directory part of `path` ("." for a bare name).
std::string metrics_file_dir(const std::string& path);
