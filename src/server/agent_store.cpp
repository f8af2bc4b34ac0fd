#include "server/agent_store.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>

#include "server/journal_index.h"
#include "server/private_files.h"
#include "server/storage_io.h"

namespace {

// Where a compaction writes the journal's new copy before renaming it.
constexpr char kCompactName[] = "binlog.compact";
// Room a block's journal record takes, counted against the quota with it.
constexpr int64_t kRecordRoom = 128;
// Bytes a compaction writes or copies per call.
constexpr int64_t kCompactChunk = 1 << 20;
// Times a compaction catches up with appends before it stops them for the swap.
constexpr int kCatchUpRounds = 3;

std::string sys_error(const std::string& what) { return what + ": " + strerror(errno); }

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// Descriptors from the budget all agents share: true when `n` more fit.
bool take_files(agent_t* a, int n) {
  if (a->limits == nullptr) return true;
  auto* l = const_cast<store_limits_t*>(a->limits);
  int now = l->files_open.load();
  do {
    if (l->files_limit > 0 && now + n > l->files_limit) return false;
  } while (!l->files_open.compare_exchange_weak(now, now + n));
  return true;
}

void give_files(agent_t* a, int n) {
  if (a->limits != nullptr) const_cast<store_limits_t*>(a->limits)->files_open -= n;
}

int root_of(agent_t* a, std::string* error) {
  if (a->root_fd >= 0) return a->root_fd;
  if (a->owns_root_fd < 0) {
    a->owns_root_fd = open(parent_of(a->dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (a->owns_root_fd < 0) *error = sys_error("open " + parent_of(a->dir));
  }
  return a->owns_root_fd;
}

// fsync of a directory descriptor through the storage calls.
int sync_dir_fd(int fd, const std::string& what, std::string* error) {
  if (g_storage_io.fsync(fd) == 0) return 0;
  *error = sys_error("fsync " + what);
  return -1;
}

// Syncs a directory when entries were created in it since its last
// successful sync (always with `force`): `created` counts them, `synced`
// holds the count already durable. The count is read before the fsync, so an
// entry created meanwhile is left for the next call rather than marked durable.
int sync_dir_entries(int fd, const std::string& what, const std::atomic<uint64_t>& created,
                     std::atomic<uint64_t>* synced, bool force, std::string* error) {
  uint64_t seen = created.load();
  if (!force && seen == synced->load()) return 0;
  if (sync_dir_fd(fd, what, error) != 0) return -1;
  synced->store(seen);
  return 0;
}

// Bytes an open file occupies on disk.
int64_t occupied(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
}

int64_t stored_bytes(const agent_t* a) {
  int64_t n = a->binlog_size.load();
  for (auto& kv : a->image_bytes) n += kv.second;
  return n;
}

// What the agent's images occupy, from the entries of its directory
// `dir_fd`: images this run has not opened count against the quota too.
void scan_images(agent_t* a, int dir_fd) {
  int fd = dup(dir_fd);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    int devno = image_file_devno(e->d_name);
    if (devno < 0) continue;
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      a->image_bytes[devno] = static_cast<int64_t>(st.st_blocks) * 512;
  }
  closedir(d);
}

void close_dir_and_journal(agent_t* a) {
  if (a->binlog_fd >= 0) {
    close(a->binlog_fd);
    give_files(a, 1);
  }
  if (a->dir_fd >= 0) {
    close(a->dir_fd);
    give_files(a, 1);
  }
  a->binlog_fd = -1;
  a->dir_fd = -1;
}

// Opens (with `create`, makes) the directory and the journal. Under a->lock.
// With !create a missing directory or journal is no error: 0 and nothing open.
int open_files_locked(agent_t* a, bool create, std::string* error) {
  if (a->binlog_fd >= 0) return 0;
  int root = root_of(a, error);
  if (root < 0) return -1;
  if (!take_files(a, 2)) {
    *error = "the server's descriptor budget is exhausted";
    return -1;
  }
  bool created;
  std::string why;
  a->dir_fd = private_dir_at(root, base_name(a->dir), create, a->owner, &created, &why);
  if (a->dir_fd < 0) {
    give_files(a, 2);
    if (!create && errno == ENOENT) return 0;
    *error = "agent directory " + parent_of(a->dir) + "/" + why;
    return -1;
  }
  // Entries found here may have been made by a server that crashed before
  // syncing them: the first sync after opening fsyncs both directories, as
  // if this call had just made them.
  a->root_entries++;
  a->dir_entries++;
  a->binlog_fd = private_file_at(a->dir_fd, kBinlogName, O_WRONLY | O_APPEND, create, a->owner,
                                 &created, &why);
  if (a->binlog_fd < 0) {
    bool missing = !create && errno == ENOENT;
    give_files(a, 1);
    if (!missing) {
      close(a->dir_fd);
      give_files(a, 1);
      a->dir_fd = -1;
      *error = a->dir + "/" + why;
      return -1;
    }
    return 0;  // a directory without a journal: only the directory is open
  }
  struct stat st;
  if (fstat(a->binlog_fd, &st) != 0) {
    *error = sys_error("fstat " + a->dir + "/" + kBinlogName);
    close_dir_and_journal(a);
    return -1;
  }
  a->binlog_size = st.st_size;
  a->closed = false;
  a->image_bytes.clear();
  scan_images(a, a->dir_fd);
  // A compaction cut short by a crash leaves its copy behind.
  unlinkat(a->dir_fd, kCompactName, 0);
  return 0;
}

// Closes the least recently used unpinned image, after an fdatasync: a block
// written there may still wait for its group commit, which then finds the
// image closed and relies on this sync (agent_sync_written waits for it).
// Called with `guard` held on a->lock; the image leaves the table at once,
// but its fdatasync and close run with the lock released, so no other
// thread waits on the disk for the lock. False when every image is pinned.
bool evict_one(agent_t* a, std::unique_lock<std::mutex>* guard) {
  auto victim = a->images.end();
  for (auto it = a->images.begin(); it != a->images.end(); ++it)
    if (it->second->pins == 0 && (victim == a->images.end() || it->second->last_use < victim->second->last_use))
      victim = it;
  if (victim == a->images.end()) return false;
  const int devno = victim->first;
  const int fd = victim->second->file.fd;
  a->images.erase(victim);
  a->evicting[devno]++;
  guard->unlock();
  bool synced = g_storage_io.fdatasync(fd) == 0;
  std::string why = synced ? "" : sys_error("fdatasync " + image_file_name(devno) + " before closing it");
  close(fd);
  guard->lock();
  if (!synced && a->evict_error.empty()) a->evict_error = why;
  give_files(a, 1);
  if (--a->evicting[devno] == 0) a->evicting.erase(devno);
  a->evicted.notify_all();
  return true;
}

// True when no image of `devnos` (of any device when null) is being closed
// by evict_one. Under a->lock.
bool no_eviction_running(const agent_t* a, const std::vector<int>* devnos) {
  if (devnos == nullptr) return a->evicting.empty();
  for (int devno : *devnos)
    if (a->evicting.count(devno) > 0) return false;
  return true;
}

void unpin(agent_t* a, const std::vector<agent_image_t*>& pinned) {
  std::lock_guard<std::mutex> guard(a->lock);
  for (agent_image_t* img : pinned) img->pins--;
}

// Holds a range of one image for one block write.
class range_lock_t {
 public:
  range_lock_t(agent_t* a, int devno, int64_t begin, int64_t end) : a_(a) {
    std::unique_lock<std::mutex> guard(a->lock);
    a->range_free.wait(guard, [&] {
      for (const agent_t::range_t& r : a->ranges)
        if (r.devno == devno && r.begin < end && begin < r.end) return false;
      return true;
    });
    a->ranges.push_back({devno, begin, end});
    index_ = {devno, begin, end};
  }
  ~range_lock_t() {
    {
      std::lock_guard<std::mutex> guard(a_->lock);
      auto& v = a_->ranges;
      for (auto it = v.begin(); it != v.end(); ++it)
        if (it->devno == index_.devno && it->begin == index_.begin && it->end == index_.end) {
          v.erase(it);
          break;
        }
    }
    a_->range_free.notify_all();
  }
  range_lock_t(const range_lock_t&) = delete;
  range_lock_t& operator=(const range_lock_t&) = delete;

 private:
  agent_t* a_;
  agent_t::range_t index_{};
};

// Checks and reserves room for a block with data. Under a->lock.
int reserve_space(agent_t* a, int length, std::string* error) {
  const store_limits_t* l = a->limits;
  if (l == nullptr) return 0;
  const int64_t need = length + kRecordRoom;
  if (l->quota > 0) {
    int64_t used = stored_bytes(a) + a->reserved;
    if (used + need > l->quota) {
      *error = "quota of " + std::to_string(l->quota) + " bytes reached (the agent's files occupy " +
               std::to_string(used) + " bytes)";
      return -1;
    }
  }
  if (l->min_free > 0) {
    struct statvfs vfs;
    int fd = a->dir_fd >= 0 ? a->dir_fd : root_of(a, error);
    if (fd < 0 || fstatvfs(fd, &vfs) != 0) {
      *error = sys_error("statvfs");
      return -1;
    }
    int64_t avail = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    if (avail - need < l->min_free) {
      *error = "only " + std::to_string(avail) + " bytes free on the replicas' file system, " +
               "under the floor of " + std::to_string(l->min_free);
      return -1;
    }
  }
  a->reserved += need;
  return 0;
}

}  // namespace

std::string agent_dir_name(const std::string& address) {
  std::string out;
  for (unsigned char c : address) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '.' || c == ':' || c == '-' || c == '%';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      snprintf(b, sizeof b, "_%02x", c);
      out += b;
    }
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::string image_file_name(int devno) { return "disk" + std::to_string(devno) + ".img"; }

int image_file_devno(const char* name) {
  const char* p = name + 4;
  if (strncmp(name, "disk", 4) != 0 || !isdigit(static_cast<unsigned char>(*p))) return -1;
  int64_t n = 0;
  for (; isdigit(static_cast<unsigned char>(*p)) && n <= INT32_MAX; p++) n = n * 10 + (*p - '0');
  if (n > INT32_MAX || strcmp(p, ".img") != 0) return -1;
  return image_file_name(static_cast<int>(n)) == name ? static_cast<int>(n) : -1;
}

int agent_open_files(agent_t* a, std::string* error) {
  std::lock_guard<std::mutex> guard(a->lock);
  a->closed = false;
  return open_files_locked(a, true, error);
}

void agent_count_stored(agent_t* a) {
  std::lock_guard<std::mutex> guard(a->lock);
  if (a->dir_fd >= 0) return;  // open files keep their own count
  std::string error;
  int root = root_of(a, &error);
  if (root < 0) return;
  bool created;
  int dfd = private_dir_at(root, base_name(a->dir), false, a->owner, &created, &error);
  if (dfd < 0) return;
  struct stat st;
  if (fstatat(dfd, kBinlogName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == a->owner)
    a->binlog_size = st.st_size;
  a->image_bytes.clear();
  scan_images(a, dfd);
  close(dfd);
}

agent_image_t* agent_image(agent_t* a, int devno, std::string* error) {
  std::unique_lock<std::mutex> guard(a->lock);
  bool evicted_for_limit = false, evicted_for_budget = false;
  // An eviction releases the lock: what it found is looked at again after.
  for (;;) {
    if (a->closed) {
      *error = "the agent's files are closed";
      return nullptr;
    }
    if (open_files_locked(a, true, error) != 0) return nullptr;
    auto it = a->images.find(devno);
    if (it != a->images.end()) {
      it->second->pins++;
      it->second->last_use = ++a->uses;
      return it->second.get();
    }
    const store_limits_t* l = a->limits;
    if (!evicted_for_limit && l != nullptr && l->open_images > 0 &&
        a->images.size() >= static_cast<size_t>(l->open_images)) {
      evicted_for_limit = true;  // when all are pinned the limit is passed for a moment
      if (evict_one(a, &guard)) continue;
    }
    if (take_files(a, 1)) break;
    if (evicted_for_budget || !evict_one(a, &guard)) {
      *error = "the server's descriptor budget is exhausted";
      return nullptr;
    }
    evicted_for_budget = true;
  }
  bool created;
  std::string why;
  int fd = private_file_at(a->dir_fd, image_file_name(devno), O_RDWR, true, a->owner, &created, &why);
  if (created) a->dir_entries++;
  if (fd < 0) {
    give_files(a, 1);
    *error = "open " + a->dir + "/" + why;
    return nullptr;
  }
  auto img = std::make_unique<agent_image_t>();
  img->file.fd = fd;
  img->pins = 1;
  img->last_use = ++a->uses;
  agent_image_t* raw = img.get();
  a->images.emplace(devno, std::move(img));
  if (created) a->image_bytes[devno] = 0;
  return raw;
}

void agent_release_image(agent_t* a, agent_image_t* img) {
  std::lock_guard<std::mutex> guard(a->lock);
  img->pins--;
}

int agent_write_block(agent_t* a, int devno, int64_t offset, const unsigned char* data, int length,
                      int64_t when, bool* zero, std::string* error) {
  const store_limits_t* l = a->limits;
  if (l != nullptr && l->max_devices > 0 && devno >= l->max_devices) {
    *error = "device number " + std::to_string(devno) + " over the limit of " +
             std::to_string(l->max_devices) + " devices per agent";
    return kStoreRefused;
  }
  const int64_t end = offset + length;
  if (l != nullptr && l->max_image_size > 0 && end > l->max_image_size) {
    *error = "block ends at byte " + std::to_string(end) + ", past the largest image allowed (" +
             std::to_string(l->max_image_size) + " bytes)";
    return kStoreRefused;
  }
  *zero = is_all_zero(data, static_cast<size_t>(length));
  range_lock_t range(a, devno, offset, end);
  int64_t reserved = 0;
  if (!*zero) {
    // Checked before the agent's directory is made: a refused first block
    // leaves nothing behind.
    std::lock_guard<std::mutex> guard(a->lock);
    if (reserve_space(a, length, error) != 0) return kStoreRefused;
    reserved = length + kRecordRoom;
  }
  auto unreserve = [&] {
    if (reserved == 0) return;
    std::lock_guard<std::mutex> guard(a->lock);
    a->reserved -= reserved;
  };
  agent_image_t* img = agent_image(a, devno, error);
  if (img == nullptr) {
    unreserve();
    return kStoreFailed;
  }
  bool z;
  int rc = image_apply_block(&img->file, offset, data, static_cast<size_t>(length), &z, error);
  {
    std::lock_guard<std::mutex> guard(a->lock);
    a->image_bytes[devno] = occupied(img->file.fd);
    img->pins--;
  }
  unreserve();
  if (rc != 0) return kStoreFailed;
  // Image first, journal second: a journal record always names bytes that
  // are already on the image.
  uint64_t hash = XXH64(data, static_cast<size_t>(length), 0);
  return agent_append_binlog(a, when, devno, offset, length, hash, error) == 0 ? 0 : kStoreFailed;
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
  std::shared_lock<std::shared_mutex> swap(a->journal_swap);  // no compaction swaps the journal meanwhile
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

namespace {

// The images to sync, pinned so that none is closed under the sync.
std::vector<std::pair<int, agent_image_t*>> pin_images(agent_t* a, const std::vector<int>* devnos) {
  std::vector<std::pair<int, agent_image_t*>> out;
  if (devnos == nullptr) {
    for (auto& kv : a->images) out.emplace_back(kv.first, kv.second.get());
  } else {
    for (int devno : *devnos) {
      auto it = a->images.find(devno);
      if (it != a->images.end()) out.emplace_back(devno, it->second.get());
    }
  }
  for (auto& p : out) p.second->pins++;
  return out;
}

// Syncs the journal with `call`; holds the journal's descriptor against a
// compaction's swap meanwhile. "" or the failure.
std::string sync_journal(agent_t* a, int (*call)(int), const char* what) {
  std::shared_lock<std::shared_mutex> swap(a->journal_swap);
  int fd;
  {
    std::lock_guard<std::mutex> guard(a->lock);
    fd = a->binlog_fd;
  }
  if (fd < 0) return "binlog is not open";
  if (call(fd) != 0) return sys_error(what + std::string(kBinlogName));
  return "";
}

}  // namespace

int agent_sync_written(agent_t* a, const std::vector<int>& devnos, bool everything,
                       std::string* error) {
  std::vector<std::pair<int, agent_image_t*>> images;
  int dir_fd, root;
  {
    std::lock_guard<std::mutex> guard(a->lock);
    if (everything && a->dir_fd < 0 && open_files_locked(a, false, error) != 0) return -1;
    if (everything && a->dir_fd < 0) return 0;  // nothing was ever written
    images = pin_images(a, everything ? nullptr : &devnos);
    dir_fd = a->dir_fd;
    root = root_of(a, error);
  }
  int (*sync_file)(int) = everything ? g_storage_io.fsync : g_storage_io.fdatasync;
  const char* call = everything ? "fsync " : "fdatasync ";
  std::string first;  // the first failure; later steps still run
  for (auto& img : images)
    if (sync_file(img.second->file.fd) != 0 && first.empty())
      first = sys_error(call + image_file_name(img.first));
  std::vector<agent_image_t*> pinned;
  for (auto& img : images) pinned.push_back(img.second);
  unpin(a, pinned);
  {
    // An image of the batch being closed to make room holds some of its
    // writes until that fdatasync is over: the journal's sync comes after.
    std::unique_lock<std::mutex> guard(a->lock);
    a->evicted.wait(guard, [&] { return no_eviction_running(a, everything ? nullptr : &devnos); });
  }
  std::string journal = sync_journal(a, sync_file, call);
  if (!journal.empty() && first.empty() && !(everything && dir_fd >= 0 && journal == "binlog is not open"))
    first = journal;
  std::string dir_error;
  if (dir_fd < 0) {
    if (first.empty()) first = "the agent's directory is not open";
  } else if (sync_dir_entries(dir_fd, a->dir, a->dir_entries, &a->dir_synced, everything, &dir_error) != 0 &&
             first.empty()) {
    first = dir_error;
  }
  if (root >= 0 && sync_dir_entries(root, parent_of(a->dir), a->root_entries, &a->root_synced, false,
                                    &dir_error) != 0 && first.empty())
    first = dir_error;
  {
    std::lock_guard<std::mutex> guard(a->lock);
    if (!a->evict_error.empty() && first.empty()) first = a->evict_error;
  }
  if (first.empty()) return 0;
  *error = first;
  return -1;
}

int agent_sync(agent_t* a, std::string* error) { return agent_sync_written(a, {}, true, error); }

bool agent_journal_needs_compaction(agent_t* a, int64_t floor) {
  int64_t size = a->binlog_size.load();
  std::lock_guard<std::mutex> guard(a->lock);
  return a->binlog_fd >= 0 && size >= floor && size >= 2 * a->compacted_size;
}

namespace {

// Writes all of [p, p + n) at the end of `fd`. False with errno set.
bool write_fully(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Appends the journal's bytes [from, to) read from `rfd` to `wfd`. "" or
// the failure.
std::string copy_journal_range(int rfd, int wfd, int64_t from, int64_t to) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(to - from, kCompactChunk)));
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - from, static_cast<int64_t>(buf.size())));
    ssize_t n = pread(rfd, buf.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? sys_error("read the journal's tail") : "the journal's tail is shorter than its size";
    if (!write_fully(wfd, buf.data(), static_cast<size_t>(n))) return sys_error("write " + std::string(kCompactName));
    from += n;
  }
  return "";
}

}  // namespace

int agent_compact_journal(agent_t* a, std::string* error) {
  int dir_fd;
  int64_t upto;
  {
    std::lock_guard<std::mutex> guard(a->lock);
    if (a->binlog_fd < 0) {
      *error = "binlog is not open";
      return -1;
    }
    dir_fd = a->dir_fd;
    upto = a->binlog_size.load();
  }
  if (!take_files(a, 2)) {
    *error = "the server's descriptor budget is exhausted";
    return -1;
  }
  bool created;
  std::string why;
  int rfd = private_file_at(dir_fd, kBinlogName, O_RDONLY, false, a->owner, &created, &why);
  unlinkat(dir_fd, kCompactName, 0);
  int wfd = rfd < 0 ? -1
                    : private_file_at(dir_fd, kCompactName, O_WRONLY, true, a->owner, &created, &why);
  auto give_up = [&](const std::string& what) {
    *error = what;
    if (wfd >= 0) {
      close(wfd);
      unlinkat(dir_fd, kCompactName, 0);
    }
    if (rfd >= 0) close(rfd);
    give_files(a, 2);
    return -1;
  };
  if (wfd < 0) return give_up(a->dir + "/" + why);

  std::vector<journal_record_t> records;
  std::string scan_error;
  if (journal_records_to_keep(rfd, upto, &records, &scan_error) != 0)
    return give_up(a->dir + "/" + kBinlogName + ": " + scan_error);
  std::string out;
  int64_t written = 0;
  auto flush = [&]() {
    if (!write_fully(wfd, out.data(), out.size())) return false;
    written += static_cast<int64_t>(out.size());
    out.clear();
    return true;
  };
  const std::string write_error = "write " + std::string(kCompactName);
  char line[128];
  for (const journal_record_t& r : records) {
    int len = format_binlog_record(line, sizeof line, r.when, r.devno, r.offset, static_cast<int>(r.length), r.hash);
    out.append(line, static_cast<size_t>(len));
    if (out.size() >= static_cast<size_t>(kCompactChunk) && !flush()) return give_up(sys_error(write_error));
  }
  records.clear();
  if (!flush()) return give_up(sys_error(write_error));

  // Records appended meanwhile are carried over, first without any lock (a
  // few rounds, appends go on), so that little is left for the swap.
  int64_t copied = upto;
  for (int round = 0; round < kCatchUpRounds; round++) {
    int64_t end = a->binlog_size.load();
    if (end == copied) break;
    std::string failed = copy_journal_range(rfd, wfd, copied, end);
    if (!failed.empty()) return give_up(failed);
    written += end - copied;
    copied = end;
  }
  if (g_storage_io.fsync(wfd) != 0) return give_up(sys_error("fsync " + std::string(kCompactName)));

  // The swap. Appends and journal syncs hold journal_swap shared, so none
  // runs now; the agent's lock is taken only to trade the descriptors,
  // never across a sync, so the loop thread never waits on the disk for it.
  // The new journal is durable before its name replaces the old one's, and
  // the name before any later sync reports success.
  std::unique_lock<std::shared_mutex> swap(a->journal_swap);
  const int64_t end = a->binlog_size.load();
  if (end > copied) {
    std::string failed = copy_journal_range(rfd, wfd, copied, end);
    if (!failed.empty()) return give_up(failed);
    written += end - copied;
    if (g_storage_io.fsync(wfd) != 0) return give_up(sys_error("fsync " + std::string(kCompactName)));
  }
  if (renameat(dir_fd, kCompactName, dir_fd, kBinlogName) != 0)
    return give_up(sys_error("rename " + std::string(kCompactName)));
  std::string dir_error;
  if (sync_dir_fd(dir_fd, a->dir, &dir_error) != 0) {
    // The rename happened: the new journal is the one to append to, but it
    // is not known durable as an entry. Reported; the next sync tries again.
    a->dir_entries++;
  }
  int fl = fcntl(wfd, F_GETFL);
  fcntl(wfd, F_SETFL, fl | O_APPEND);
  int old_fd;
  {
    std::lock_guard<std::mutex> guard(a->lock);
    old_fd = a->binlog_fd;
    a->binlog_fd = wfd;
    a->binlog_size = written;
    a->compacted_size = written;
  }
  close(old_fd);
  close(rfd);
  give_files(a, 2);  // the reader and the old journal; the new one was taken with the reader
  if (!dir_error.empty()) {
    *error = dir_error;
    return -1;
  }
  return 0;
}

bool agent_files_open(agent_t* a) {
  std::lock_guard<std::mutex> guard(a->lock);
  return a->dir_fd >= 0;
}

void agent_close_files(agent_t* a) {
  std::lock_guard<std::mutex> guard(a->lock);
  for (auto& kv : a->images) close(kv.second->file.fd);
  give_files(a, static_cast<int>(a->images.size()));
  a->images.clear();
  close_dir_and_journal(a);
  if (a->owns_root_fd >= 0) close(a->owns_root_fd);
  a->owns_root_fd = -1;
  a->closed = true;
}
