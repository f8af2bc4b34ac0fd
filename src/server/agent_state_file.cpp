#include "server/agent_state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "server/private_files.h"
#include "util/numbers.h"

namespace {

// The whole file, as an open file description lock (OFD): held by the
// descriptor, not the process, so a second open in the same process
// conflicts too, and gone when the descriptor closes.
struct flock whole_file_lock(short type) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // to the end, however long
  return l;
}

// Write-locks the marker; fails at once when anyone holds a lock on it.
int lock_marker(int fd) {
  struct flock l = whole_file_lock(F_WRLCK);
  return fcntl(fd, F_OFD_SETLK, &l);
}

// 1 when someone holds a lock on the marker, 0 when nobody does, -1 with
// errno. Asks only: the probe takes no lock, so it can never be the reason
// a starting server finds the marker taken.
int marker_locked(int fd) {
  struct flock l = whole_file_lock(F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return -1;
  return l.l_type != F_UNLCK ? 1 : 0;
}

int write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}

// Reads at most kAgentStateMaxBytes from the start of `fd`.
int read_bounded(int fd, std::string* text) {
  char buf[kAgentStateMaxBytes];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  text->assign(buf, got);
  return 0;
}

// Calls `field(key, value)` for each key=value line after `header`; false
// when the first line is not `header`.
template <typename F>
bool each_field(const std::string& text, const char* header, F field) {
  size_t end = text.find('\n');
  if (end == std::string::npos || text.compare(0, end, header) != 0) return false;
  size_t at = end + 1;
  while (at < text.size()) {
    end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line is not trusted
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) field(line.substr(0, eq), line.substr(eq + 1));
  }
  return true;
}

bool parse_count(const std::string& value, int64_t* out) {
  return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
         parse_int64_in(value.c_str(), 0, INT64_MAX, out);
}

}  // namespace

std::string format_agent_state(const agent_state_t& s) {
  // The run token is appended as it is (not through a C string), so that
  // what is read back is what was written.
  return std::string(kAgentStateHeader) + "\nbytes_received=" + std::to_string(s.bytes_received) +
         "\nlast_block=" + std::to_string(s.last_block) + "\nlast_sync=" + std::to_string(s.last_sync) +
         "\nconnected=" + (s.connected ? "1" : "0") + "\nrun=" + s.run.substr(0, kRunTokenMaxBytes) + "\n";
}

agent_state_read_t parse_agent_state(const std::string& text) {
  agent_state_read_t r;
  each_field(text, kAgentStateHeader, [&r](const std::string& key, const std::string& value) {
    int64_t v;
    if (key == "bytes_received" && parse_count(value, &v)) {
      r.state.bytes_received = static_cast<uint64_t>(v);
      r.has_bytes = true;
    } else if (key == "last_block" && parse_count(value, &v)) {
      r.state.last_block = v;
      r.has_last_block = true;
    } else if (key == "last_sync" && parse_count(value, &v)) {
      r.state.last_sync = v;
      r.has_last_sync = true;
    } else if (key == "connected" && (value == "0" || value == "1")) {
      r.state.connected = value == "1";
      r.has_connected = true;
    } else if (key == "run") {
      r.state.run = value;
    }
  });
  return r;
}

int write_agent_state(int dir_fd, uid_t owner, const agent_state_t& s, std::string* error) {
  // A temporary file a crash left behind is ours to replace.
  unlinkat(dir_fd, kAgentStateTempName, 0);
  bool created;
  std::string why;
  int fd = private_file_at(dir_fd, kAgentStateTempName, O_WRONLY | O_TRUNC, true, owner, &created, &why);
  if (fd < 0) {
    *error = "cannot create " + why;
    return -1;
  }
  int rc = write_all(fd, format_agent_state(s));
  int err = errno;
  close(fd);
  if (rc != 0) {
    *error = std::string("cannot write ") + kAgentStateTempName + ": " + strerror(err);
  } else if (renameat(dir_fd, kAgentStateTempName, dir_fd, kAgentStateName) != 0) {
    *error = std::string("cannot rename ") + kAgentStateTempName + ": " + strerror(errno);
    rc = -1;
  }
  if (rc != 0) unlinkat(dir_fd, kAgentStateTempName, 0);
  return rc;
}

int read_agent_state(int dir_fd, uid_t owner, agent_state_read_t* out, std::string* error) {
  bool created;
  int fd = private_file_at(dir_fd, kAgentStateName, O_RDONLY, false, owner, &created, error);
  if (fd < 0) return -1;
  std::string text;
  int rc = read_bounded(fd, &text);
  int err = errno;
  close(fd);
  if (rc != 0) {
    *error = std::string(kAgentStateName) + ": " + strerror(err);
    errno = err;
    return -1;
  }
  *out = parse_agent_state(text);
  return 0;
}

int run_marker_take(int root_fd, uid_t owner, const std::string& token, std::string* error) {
  bool created;
  std::string why;
  int fd = private_file_at(root_fd, kRunMarkerName, O_RDWR, true, owner, &created, &why);
  if (fd < 0) {
    *error = "cannot open the run marker " + why;
    return -1;
  }
  if (lock_marker(fd) != 0) {
    int err = errno;
    run_marker_t other = run_marker_probe(root_fd, owner);
    close(fd);
    *error = err == EAGAIN || err == EACCES
                 ? "another server (pid " + std::to_string(other.pid) + ") runs on this directory"
                 : std::string("cannot lock the run marker ") + kRunMarkerName + ": " + strerror(err);
    return -1;
  }
  char text[256];
  snprintf(text, sizeof text, "%s\npid=%ld\nstarted=%lld\nrun=%s\n", kRunMarkerHeader,
           static_cast<long>(getpid()), static_cast<long long>(time(nullptr)), token.c_str());
  if (ftruncate(fd, 0) != 0 || write_all(fd, text) != 0) {
    *error = std::string("cannot write the run marker ") + kRunMarkerName + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

run_marker_t run_marker_probe(int root_fd, uid_t owner) {
  run_marker_t m;
  bool created;
  std::string why;
  int fd = private_file_at(root_fd, kRunMarkerName, O_RDONLY, false, owner, &created, &why);
  if (fd < 0) return m;
  if (marker_locked(fd) != 1) {
    close(fd);  // nobody holds it: no server runs
    return m;
  }
  m.running = true;
  std::string text;
  if (m.running && read_bounded(fd, &text) == 0) {
    each_field(text, kRunMarkerHeader, [&m](const std::string& key, const std::string& value) {
      int64_t v;
      if (key == "pid" && parse_count(value, &v)) m.pid = v;
      if (key == "started" && parse_count(value, &v)) m.started = v;
      if (key == "run") m.token = value;
    });
  }
  close(fd);
  return m;
}
