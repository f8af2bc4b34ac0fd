/*
 * Implements the status subcommand: reads the directory given by --dir on its own, prints whether
 * a server is running, then one table row per agent directory in name order. For each agent it
 * counts image files, stats the journal, and takes bytes received, last block, last sync and the
 * connected flag from the agent's state file. A cell that cannot be determined prints "?", so one
 * unreadable agent does not stop the listing. The run marker probe supplies the heading line and
 * decides whether a state file's connected flag is believed.
 */
#include "server/status_command.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/agent_state_file.h"
#include "server/agent_store.h"
#include "server/private_files.h"

namespace {

const char kUsage[] = "usage: blockferry-server status --dir DIR\n";
const char kUnknown[] = "?";

// One line of the table, every cell as text.
struct agent_row_t {
  // Every cell is text so unknown values can be "?" and column widths come straight from string
  // lengths.
  std::string agent, disks, bytes, last_block, last_sync, connected, journal;
};

// Directory names come from the disk: control bytes are not printed as
// they are.
std::string printable(const std::string& s) {
  std::string out;
  // A name holding a tab or DEL prints with "?" in its place; bytes 0x80 and above pass through
  // unchanged.
  for (unsigned char c : s) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  return out;
}

std::string utc_text(int64_t unix_seconds) {
  // 0 means never and prints "-"; a time gmtime_r cannot convert or strftime cannot fit prints
  // "?".
  if (unix_seconds == 0) return "-";
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  char text[32];
  if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return kUnknown;
  return text;
}

bool is_image_name(const char* name) {
  size_t n = strlen(name);
  // Accepts "disk", one or more digits, then ".img": the shortest, "disk0.img", is 9 characters,
  // so "disk.img" fails the length test and "disk1a.img" fails the digit loop.
  if (n < 9 || strncmp(name, "disk", 4) != 0 || strcmp(name + n - 4, ".img") != 0) return false;
  for (size_t i = 4; i < n - 4; i++)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Names in directory `fd` (not closed), "." and ".." left out; -1 when it
// cannot be listed.
int list_names(int fd, std::vector<std::string>* names) {
  // Reading a duplicate lets closedir close the copy while the caller keeps its descriptor; since
  // a dup shares the file offset, rewinddir makes each listing start at the first entry.
  int copy = dup(fd);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    return -1;
  }
  rewinddir(d);
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  closedir(d);
  return 0;
}

std::string count_disks(int dir_fd) {
  std::vector<std::string> names;
  if (list_names(dir_fd, &names) != 0) return kUnknown;
  int disks = 0;
  for (const std::string& name : names) {
    struct stat st;
    // Only regular files count; links are not followed, so a symlink named like an image is left
    // out.
    if (is_image_name(name.c_str()) && fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      disks++;
  }
  return std::to_string(disks);
}

std::string journal_size(int dir_fd) {
  struct stat st;
  // A missing journal means nothing journaled and prints 0; any other failure, or a journal that
  // is not a regular file, prints "?".
  if (fstatat(dir_fd, kBinlogName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? "0" : kUnknown;
  return S_ISREG(st.st_mode) ? std::to_string(st.st_size) : kUnknown;
}

// "connected" is taken from the state file only when the server that wrote
// it is the one running now: a server that is gone holds no connection,
// whatever its last file said.
std::string connected_text(const agent_state_read_t& r, bool have_state, const run_marker_t& m) {
  if (!m.running) return "no";
  // Without a readable state file carrying the flag, or a marker token to compare it with, nothing
  // can be said.
  if (!have_state || !r.has_connected || m.token.empty()) return kUnknown;
  if (r.state.run != m.token) return "no";  // not written by this run: not seen since it started
  return r.state.connected ? "yes" : "no";
}

agent_row_t read_row(int root_fd, uid_t owner, const std::string& name, const run_marker_t& m) {
  // Every cell starts as "?" (connected as "no" when no server runs), so an early return still
  // yields a full row.
  agent_row_t row{printable(name), kUnknown, kUnknown, kUnknown, kUnknown, m.running ? kUnknown : "no",
                  kUnknown};
  bool created;
  std::string why;
  int dir_fd = private_dir_at(root_fd, name, false, owner, &created, &why);
  if (dir_fd < 0) return row;
  row.disks = count_disks(dir_fd);
  row.journal = journal_size(dir_fd);
  agent_state_read_t r;
  // Each field is copied only when the file was read and holds it, so a partial state file fills
  // what it can.
  bool have_state = read_agent_state(dir_fd, owner, &r, &why) == 0;
  if (have_state && r.has_bytes) row.bytes = std::to_string(r.state.bytes_received);
  if (have_state && r.has_last_block) row.last_block = utc_text(r.state.last_block);
  if (have_state && r.has_last_sync) row.last_sync = utc_text(r.state.last_sync);
  // Called even when the state file was unreadable; connected_text checks have_state before
  // reading r.
  row.connected = connected_text(r, have_state, m);
  close(dir_fd);
  return row;
}

void print_table(FILE* out, const std::vector<agent_row_t>& rows) {
  std::vector<agent_row_t> all;
  all.push_back({"AGENT", "DISKS", "BYTES_RECEIVED", "LAST_BLOCK", "LAST_FSYNC", "CONNECTED", "JOURNAL_BYTES"});
  all.insert(all.end(), rows.begin(), rows.end());
  // Widths cover the header too; the journal column comes last and is printed unpadded, so it
  // needs none.
  size_t w[6] = {0, 0, 0, 0, 0, 0};
  for (const agent_row_t& r : all) {
    const std::string* cells[6] = {&r.agent, &r.disks, &r.bytes, &r.last_block, &r.last_sync, &r.connected};
    for (int i = 0; i < 6; i++) w[i] = std::max(w[i], cells[i]->size());
  }
  // Names, times and connected are left-aligned, disks and bytes right-aligned, with two spaces
  // between columns.
  for (const agent_row_t& r : all)
    fprintf(out, "%-*s  %*s  %*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), r.agent.c_str(),
            static_cast<int>(w[1]), r.disks.c_str(), static_cast<int>(w[2]), r.bytes.c_str(),
            static_cast<int>(w[3]), r.last_block.c_str(), static_cast<int>(w[4]), r.last_sync.c_str(),
            static_cast<int>(w[5]), r.connected.c_str(), r.journal.c_str());
}

int parse(int argc, char** argv, std::string* dir, std::string* error) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg != "--dir") {
      *error = "unknown option '" + arg + "'";
      return -1;
    }
    // --dir as the last argument or followed by an empty string is an error; a repeated --dir
    // keeps the last value.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      *error = "--dir needs a value";
      return -1;
    }
    *dir = argv[++i];
  }
  // With no arguments the loop does nothing and this reports the missing --dir.
  if (dir->empty()) {
    *error = "--dir is required";
    return -1;
  }
  return 0;
}

}  // namespace

int status_main(int argc, char** argv, FILE* out, FILE* err) {
  // Help is answered only as the sole argument; among other arguments parse reports it as an
  // unknown option.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, out);
    return kStatusPrinted;
  }
  std::string dir, error;
  if (parse(argc, argv, &dir, &error) != 0) {
    fprintf(err, "blockferry-server status: %s\n%s", error.c_str(), kUsage);
    return kStatusUsage;
  }
  int root_fd = open_root_dir(dir, false, static_cast<uid_t>(-1), &error);
  if (root_fd < 0) {
    fprintf(err, "blockferry-server status: %s\n", error.c_str());
    return kStatusUnreadable;
  }
  struct stat st;
  // The root's owner is passed on as the expected owner of the marker, agent directories and state
  // files; 0 if fstat fails.
  const uid_t owner = fstat(root_fd, &st) == 0 ? st.st_uid : 0;
  std::vector<std::string> names;
  if (list_names(root_fd, &names) != 0) {
    fprintf(err, "blockferry-server status: cannot list %s: %s\n", dir.c_str(), strerror(errno));
    close(root_fd);
    return kStatusUnreadable;
  }
  // Sorting makes the row order independent of the order readdir returns.
  std::sort(names.begin(), names.end());
  const run_marker_t marker = run_marker_probe(root_fd, owner);
  std::vector<agent_row_t> rows;
  for (const std::string& name : names) {
    // Links are not followed, so a symlink to a directory is skipped as well.
    struct stat entry;
    // The run marker and anything else that is not an agent's directory.
    if (name[0] == '.' || fstatat(root_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(entry.st_mode))
      continue;
    rows.push_back(read_row(root_fd, owner, name, marker));
  }
  // Every row has been read by now, so the root can be closed before printing.
  close(root_fd);
  if (marker.running)
    fprintf(out, "server running pid=%" PRId64 " since=%s\n", marker.pid, utc_text(marker.started).c_str());
  else
    fprintf(out, "server not running\n");
  print_table(out, rows);
  fflush(out);
  // Unknown cells do not change the result: any table that was printed returns the same code.
  return kStatusPrinted;
}
