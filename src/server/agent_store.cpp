#include "server/agent_store.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/storage_io.h"

namespace {

std::string sys_error(const std::string& what) { return what + ": " + strerror(errno); }

// Opens `path`, creating it when missing; `*created` tells whether this call
// made the directory entry (which then still has to be synced).
int open_or_create(const std::string& path, int flags, bool* created) {
  for (;;) {
    int fd = open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) {
      *created = false;
      return fd;
    }
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 || errno != EEXIST) {
      *created = fd >= 0;
      return fd;
    }
  }
}

// fsync of a directory through the storage calls. Returns 0 or -1 with `error`.
int sync_dir(const std::string& dir, std::string* error) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    *error = sys_error("open " + dir);
    return -1;
  }
  int rc = g_storage_io.fsync(dfd);
  if (rc != 0) *error = sys_error("fsync " + dir);
  close(dfd);
  return rc == 0 ? 0 : -1;
}

std::string parent_of(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// Syncs `dir` when entries were created in it since its last successful
// sync (always with `force`): `created` counts them, `synced` holds the count
// already durable. The count is read before the fsync, so an entry created
// meanwhile is left for the next call rather than marked durable.
int sync_dir_entries(const std::string& dir, const std::atomic<uint64_t>& created,
                     std::atomic<uint64_t>* synced, bool force, std::string* error) {
  uint64_t seen = created.load();
  if (!force && seen == synced->load()) return 0;
  if (sync_dir(dir, error) != 0) return -1;
  synced->store(seen);
  return 0;
}

}  // namespace

std::string agent_dir_name(const std::string& address) {
  std::string out = address;
  for (char& c : out) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '.' || c == ':' || c == '-';
    if (!keep) c = '_';
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::string image_file_name(int devno) { return "disk" + std::to_string(devno) + ".img"; }

int agent_open_files(agent_t* a, std::string* error) {
  std::lock_guard<std::mutex> guard(a->lock);
  if (a->binlog_fd >= 0) return 0;
  if (mkdir(a->dir.c_str(), 0755) == 0) {
    a->root_entries++;
  } else if (errno != EEXIST) {
    *error = sys_error("mkdir " + a->dir);
    return -1;
  }
  std::string path = a->dir + "/" + kBinlogName;
  bool created;
  int fd = open_or_create(path, O_WRONLY | O_APPEND | O_CLOEXEC, &created);
  if (created) a->dir_entries++;
  if (fd < 0) {
    *error = sys_error("open " + path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = sys_error("fstat " + path);
    close(fd);
    return -1;
  }
  a->binlog_fd = fd;
  a->binlog_size = st.st_size;
  return 0;
}

image_file_t* agent_image(agent_t* a, int devno, std::string* error) {
  std::lock_guard<std::mutex> guard(a->lock);
  auto it = a->images.find(devno);
  if (it != a->images.end()) return it->second.get();
  std::string path = a->dir + "/" + image_file_name(devno);
  bool created;
  int fd = open_or_create(path, O_RDWR | O_CLOEXEC, &created);
  if (created) a->dir_entries++;
  if (fd < 0) {
    *error = sys_error("open " + path);
    return nullptr;
  }
  auto img = std::make_unique<image_file_t>();
  img->fd = fd;
  image_file_t* raw = img.get();
  a->images.emplace(devno, std::move(img));
  return raw;
}

int format_binlog_record(char* out, size_t cap, int64_t when, int devno, int64_t offset,
                         int length, uint64_t hash) {
  return snprintf(out, cap, "%" PRId64 " %d %" PRId64 " %d %016" PRIx64 "\n", when, devno, offset,
                  length, hash);
}

int agent_append_binlog(agent_t* a, int64_t when, int devno, int64_t offset, int length,
                        uint64_t hash, std::string* error) {
  char record[128];
  int n = format_binlog_record(record, sizeof record, when, devno, offset, length, hash);
  std::lock_guard<std::mutex> guard(a->lock);
  if (a->binlog_fd < 0) {
    *error = "binlog is not open";
    return -1;
  }
  // One write per record on an O_APPEND descriptor: records never interleave.
  ssize_t w;
  do {
    w = g_storage_io.append(a->binlog_fd, record, static_cast<size_t>(n));
  } while (w < 0 && errno == EINTR);
  if (w != n) {
    *error = w < 0 ? sys_error("binlog write") : "binlog write was short";
    return -1;
  }
  a->binlog_size += n;
  return 0;
}

int agent_sync(agent_t* a, std::string* error) {
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> guard(a->lock);
    for (auto& kv : a->images) fds.push_back(kv.second->fd);
    if (a->binlog_fd >= 0) fds.push_back(a->binlog_fd);
  }
  int rc = 0;
  for (int fd : fds) {
    if (g_storage_io.fsync(fd) != 0 && rc == 0) {
      *error = sys_error("fsync");
      rc = -1;
    }
  }
  // New image files must also survive as directory entries.
  std::string dir_error;
  if (sync_dir(a->dir, &dir_error) != 0 && rc == 0) {
    *error = dir_error;
    rc = -1;
  }
  return rc;
}

int agent_sync_written(agent_t* a, const std::vector<int>& devnos, bool everything,
                       std::string* error) {
  std::vector<std::pair<int, int>> images;  // devno, fd
  int binlog_fd;
  {
    std::lock_guard<std::mutex> guard(a->lock);
    if (everything) {
      for (auto& kv : a->images) images.emplace_back(kv.first, kv.second->fd);
    } else {
      for (int devno : devnos) {
        auto it = a->images.find(devno);
        if (it != a->images.end()) images.emplace_back(devno, it->second->fd);
      }
    }
    binlog_fd = a->binlog_fd;
  }
  int (*sync_file)(int) = everything ? g_storage_io.fsync : g_storage_io.fdatasync;
  const char* call = everything ? "fsync " : "fdatasync ";
  std::string first;  // the first failure; later steps still run
  for (auto& img : images)
    if (sync_file(img.second) != 0 && first.empty())
      first = sys_error(call + image_file_name(img.first));
  if (binlog_fd < 0) {
    if (first.empty()) first = "binlog is not open";
  } else if (sync_file(binlog_fd) != 0 && first.empty()) {
    first = sys_error(call + std::string(kBinlogName));
  }
  std::string dir_error;
  if (sync_dir_entries(a->dir, a->dir_entries, &a->dir_synced, everything, &dir_error) != 0 &&
      first.empty())
    first = dir_error;
  if (sync_dir_entries(parent_of(a->dir), a->root_entries, &a->root_synced, false, &dir_error) != 0 &&
      first.empty())
    first = dir_error;
  if (first.empty()) return 0;
  *error = first;
  return -1;
}

void agent_close_files(agent_t* a) {
  std::lock_guard<std::mutex> guard(a->lock);
  for (auto& kv : a->images) close(kv.second->fd);
  a->images.clear();
  if (a->binlog_fd >= 0) close(a->binlog_fd);
  a->binlog_fd = -1;
}
