/*
 * Renders a metrics snapshot as Prometheus text and writes it to a file through a temporary name.
 * format_metrics builds the whole text, using family() for each metric's HELP and TYPE lines and
 * sample() for each value, and escaping agent names for labels. write_metrics_file then puts that
 * text in place with a write and a rename, and metrics_file_dir gives the directory the file lives
 * in.
 */
#include "server/metrics_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kMetricsMode = 0644;

void family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP blockferry_server_") + name + " " + help + "\n";
  *out += std::string("# TYPE blockferry_server_") + name + " " + type + "\n";
}

void sample(std::string* out, const std::string& name, const std::string& labels, uint64_t value) {
  char v[32];
  // Values go out as unsigned decimal, and braces appear only when there are labels.
  snprintf(v, sizeof v, "%" PRIu64, value);
  *out += "blockferry_server_" + name + (labels.empty() ? "" : "{" + labels + "}") + " " + v + "\n";
}

std::string agent_label(const std::string& agent) {
  return "agent=\"" + prometheus_label_value(agent) + "\"";
}

}  // namespace

std::string prometheus_label_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string format_metrics(const metrics_snapshot_t& m) {
  std::string out;
  family(&out, "agent_blocks_received_total", "counter", "Blocks applied, per agent, since the server started.");
  // Each family's samples follow its HELP and TYPE lines together, hence one pass over the agents
  // per family; with no agents, only those two lines are written.
  for (const agent_metrics_t& a : m.agents) sample(&out, "agent_blocks_received_total", agent_label(a.agent), a.blocks);
  family(&out, "agent_bytes_received_total", "counter", "Block bytes applied, per agent, since the server started.");
  for (const agent_metrics_t& a : m.agents) sample(&out, "agent_bytes_received_total", agent_label(a.agent), a.bytes);
  family(&out, "agent_acks_sent_total", "counter", "Acknowledgements sent, per agent, since the server started.");
  for (const agent_metrics_t& a : m.agents) sample(&out, "agent_acks_sent_total", agent_label(a.agent), a.acks);

  family(&out, "sync_seconds", "summary",
         "Syncs of agents' images, journals and directories (fdatasync/fsync), and the time they took.");
  char sum[64];
  // The sum has a fractional part, which sample() cannot print, so it is formatted here with six
  // decimals.
  snprintf(sum, sizeof sum, "blockferry_server_sync_seconds_sum %.6f\n", m.sync_seconds);
  out += sum;
  sample(&out, "sync_seconds_count", "", m.syncs);
  family(&out, "sync_failures_total", "counter", "Syncs that failed.");
  sample(&out, "sync_failures_total", "", m.sync_failures);

  family(&out, "connections_open", "gauge", "Connections open now.");
  sample(&out, "connections_open", "", m.connections_open);
  family(&out, "connections_refused_total", "counter", "Connections closed at accept, by reason.");
  sample(&out, "connections_refused_total", "reason=\"address_not_allowed\"", m.refused_not_allowed);
  sample(&out, "connections_refused_total", "reason=\"connection_limit\"", m.refused_global_limit);
  sample(&out, "connections_refused_total", "reason=\"address_connection_limit\"", m.refused_address_limit);

  // A negative free_bytes leaves out the whole family, HELP and TYPE included.
  if (m.free_bytes >= 0) {
    family(&out, "free_bytes", "gauge", "Bytes free for the server on the replicas' file system.");
    sample(&out, "free_bytes", "", static_cast<uint64_t>(m.free_bytes));
  }
  return out;
}

std::string metrics_file_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Example: "/m" gives "/", "a/b/m" gives "a/b", and "m" gives ".".
  return slash == 0 ? "/" : path.substr(0, slash);
}

int write_metrics_file(const std::string& path, const std::string& text, std::string* error) {
  const std::string temp = path + ".tmp";
  // A stale temporary file is removed first so that O_CREAT | O_EXCL can succeed; O_NOFOLLOW
  // refuses a symlink left at that name.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMetricsMode);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + strerror(errno);
    return -1;
  }
  // The umask may have taken bits the exporter needs.
  fchmod(fd, kMetricsMode);
  const char* p = text.data();
  size_t left = text.size();
  int rc = 0;
  while (left > 0 && rc == 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns zero bytes is reported as ENOSPC.
    if (w <= 0) {
      *error = "cannot write " + temp + ": " + strerror(w < 0 ? errno : ENOSPC);
      rc = -1;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // A close failure is reported only when there was no earlier error.
  if (close(fd) != 0 && rc == 0) {
    *error = "cannot write " + temp + ": " + strerror(errno);
    rc = -1;
  }
  // The temporary file sits beside `path`, so the rename replaces it in one step and readers see
  // either the old text or the new.
  if (rc == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp + " to " + path + ": " + strerror(errno);
    rc = -1;
  }
  // On any failure, the temporary file is removed and `path` is not touched.
  if (rc != 0) unlink(temp.c_str());
  return rc;
}
