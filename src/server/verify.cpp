/*
 * Checks one agent's images against its manifest and journal. verify_agent first marks, through
 * newer_overlaps, every block that a higher-id block on the same disk overlaps. It then opens the
 * agent's directory unless the caller passed one, and for each manifest disk opens the image with
 * open_image. Each of that disk's blocks gets a verdict from journal_verdict, and in deep mode the
 * blocks found verified are hashed again from the image by an image_hasher_t. Results build up in
 * one disk_result_t per disk, and unlisted_images lists image files that no disk names.
 */
#include "server/verify.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "server/agent_store.h"
#include "server/private_files.h"

namespace {

constexpr size_t kReadChunk = 8 << 20;  // bytes per read when hashing an image range

// Sixteen zero-padded lower-case hex digits; b holds them plus the terminator.
std::string hex(uint64_t h) {
  char b[17];
  snprintf(b, sizeof b, "%016" PRIx64, h);
  return b;
}

std::string sys_error(const std::string& what) { return what + ": " + strerror(errno); }

// For each block of `m`, whether a block with a higher id overlaps it at
// another position of the same disk: its hash then no longer describes the
// image (the newer block's does).
std::vector<bool> newer_overlaps(const manifest_t& m) {
  std::vector<bool> out(m.blocks.size(), false);
  std::map<int, std::vector<size_t>> by_disk;  // devno -> block indexes, sorted by offset
  std::map<int, int64_t> longest;
  // The longest length per disk bounds how far before a block an overlapping block can start.
  for (size_t i = 0; i < m.blocks.size(); i++) {
    by_disk[m.blocks[i].devno].push_back(i);
    longest[m.blocks[i].devno] = std::max(longest[m.blocks[i].devno], m.blocks[i].length);
  }
  for (auto& kv : by_disk) {
    std::vector<size_t>& v = kv.second;
    // std::sort is not stable, so blocks with equal offsets may come in either order; the two
    // scans below check such neighbours in both directions.
    std::sort(v.begin(), v.end(), [&](size_t a, size_t b) { return m.blocks[a].offset < m.blocks[b].offset; });
    const int64_t reach = longest[kv.first];
    for (size_t i = 0; i < v.size(); i++) {
      const manifest_block_t& b = m.blocks[v[i]];
      // Neighbours that can overlap start within [offset - longest, end).
      for (size_t k = i; k-- > 0 && m.blocks[v[k]].offset > b.offset - reach;) {
        const manifest_block_t& o = m.blocks[v[k]];
        // A block starting at or before offset - longest ends at or before offset, hence the
        // strict bound; only a higher id marks the block.
        if (o.offset + o.length > b.offset && o.id > b.id) out[v[i]] = true;
      }
      // Sorted by offset, later blocks overlap exactly while they start before this block's end.
      // Example: A id 1 at 0 length 100 and B id 2 at 50 length 100: the forward scan from A finds
      // B (50 < 100, 2 > 1) and marks A; the backward scan from B finds A ending at 100 > 50 but
      // with a lower id, so B stays unmarked.
      for (size_t k = i + 1; k < v.size() && m.blocks[v[k]].offset < b.offset + b.length; k++)
        if (m.blocks[v[k]].id > b.id) out[v[i]] = true;
    }
  }
  return out;
}

// XXH64 of [offset, offset + length) of the image. Ranges the file system
// reports as holes are hashed as zeros without reading them.
class image_hasher_t {
 public:
  explicit image_hasher_t(int fd) : fd_(fd), buf_(new char[kReadChunk]) {}

  int hash(int64_t offset, int64_t length, uint64_t* out, std::string* error) {
    // SEEK_DATA gives the first data at or after offset. ENXIO means there is none before the end
    // of the file, and data at or past the range's end means the whole range is a hole. Any other
    // lseek failure falls through to reading.
    off_t data = lseek(fd_, offset, SEEK_DATA);
    if ((data < 0 && errno == ENXIO) || (data >= 0 && data >= offset + length)) {
      *out = zero_hash(length);
      return 0;
    }
    // A range holding any data is read whole; its holes read back as zeros, and seed 0 here and in
    // zero_hash gives a hole the same hash as written zeros.
    XXH64_state_t* st = XXH64_createState();
    XXH64_reset(st, 0);
    int64_t done = 0;
    while (done < length) {
      size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kReadChunk));
      ssize_t n = pread(fd_, buf_.get(), want, offset + done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes before length is reached means the file ends inside the range; the hash
      // state is freed on both failure paths.
      if (n <= 0) {
        *error = n < 0 ? sys_error("read") : "unexpected end of the image";
        XXH64_freeState(st);
        return -1;
      }
      XXH64_update(st, buf_.get(), static_cast<size_t>(n));
      done += n;
    }
    *out = XXH64_digest(st);
    XXH64_freeState(st);
    return 0;
  }

 private:
  // Cached per length: the first 4096-byte hole hashes 4096 zeros, and later 4096-byte holes of
  // this hasher reuse the result. Longer lengths are fed in kReadChunk pieces, e.g. 20 MiB as 8, 8
  // and 4 MiB.
  uint64_t zero_hash(int64_t length) {
    auto it = zero_hashes_.find(length);
    if (it != zero_hashes_.end()) return it->second;
    XXH64_state_t* st = XXH64_createState();
    XXH64_reset(st, 0);
    std::unique_ptr<char[]> zeros(new char[kReadChunk]());
    for (int64_t left = length; left > 0; left -= static_cast<int64_t>(kReadChunk))
      XXH64_update(st, zeros.get(), static_cast<size_t>(std::min<int64_t>(left, kReadChunk)));
    uint64_t h = XXH64_digest(st);
    XXH64_freeState(st);
    zero_hashes_[length] = h;
    return h;
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::map<int64_t, uint64_t> zero_hashes_;  // block length -> XXH64 of that many zeros
};

// Opens an image of the agent's directory `dir_fd` for reading (`flags`
// O_RDONLY) or truncating (O_WRONLY). 0 with *fd (-1 and *exists false when
// there is none); -1 with `error` when it exists but cannot be opened or is
// not a plain file of `owner`.
int open_image(int dir_fd, const std::string& dir, const std::string& name, int flags, uid_t owner,
               int* fd, bool* exists, int64_t* size, std::string* error) {
  bool created;
  std::string why;
  *fd = dir_fd < 0 ? -1 : private_file_at(dir_fd, name, flags, false, owner, &created, &why);
  *exists = *fd >= 0;
  *size = 0;
  if (*fd < 0) {
    // errno is still as private_file_at left it, because nothing in between sets it; only ENOENT
    // counts as no image, and other failures report its reason after the directory.
    if (dir_fd < 0 || errno == ENOENT) return 0;
    *error = dir + "/" + why;
    return -1;
  }
  struct stat st;
  if (fstat(*fd, &st) != 0) {
    *error = sys_error("fstat " + dir + "/" + name);
    close(*fd);
    return -1;
  }
  *size = st.st_size;
  return 0;
}

// fsync makes the new length durable before success is returned. An image that has vanished (fd
// -1) is an error here, with errno as the failed open left it.
int truncate_image(int dir_fd, const std::string& dir, const std::string& name, uid_t owner,
                   int64_t size, std::string* error) {
  int fd;
  bool exists;
  int64_t now;
  if (open_image(dir_fd, dir, name, O_WRONLY, owner, &fd, &exists, &now, error) != 0) return -1;
  if (fd < 0 || ftruncate(fd, size) != 0 || fsync(fd) != 0) {
    *error = sys_error("truncate " + dir + "/" + name);
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

}  // namespace

int unlisted_images(int dir_fd, const manifest_t& m, std::vector<unlisted_image_t>* out,
                    std::string* error) {
  out->clear();
  if (dir_fd < 0) return 0;
  std::set<int> listed;
  for (const manifest_disk_t& d : m.disks) listed.insert(d.devno);
  // A duplicate is listed because closedir closes the descriptor it owns, while dir_fd must stay
  // open for fstatat below and for the caller.
  int fd = dup(dir_fd);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    *error = sys_error("list the agent's directory");
    if (fd >= 0) close(fd);
    return -1;
  }
  rewinddir(dir);  // the duplicate shares its position with dir_fd
  // readdir returns null at the end and on error alike, so errno is cleared before each call and
  // read after the loop to tell them apart; on error nothing partial is returned.
  errno = 0;
  while (const struct dirent* e = readdir(dir)) {
    int devno = image_file_devno(e->d_name);
    if (devno < 0 || listed.count(devno) > 0) continue;
    struct stat st;
    unlisted_image_t u;
    u.name = e->d_name;
    u.devno = devno;
    // Not following a symbolic link; 0 when fstatat fails.
    u.size = fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
    out->push_back(u);
    errno = 0;
  }
  int err = errno;
  closedir(dir);
  if (err != 0) {
    errno = err;
    *error = sys_error("list the agent's directory");
    out->clear();
    return -1;
  }
  std::sort(out->begin(), out->end(),
            [](const unlisted_image_t& a, const unlisted_image_t& b) { return a.devno < b.devno; });
  return 0;
}

block_verdict_t journal_verdict(const manifest_block_t& b, const journal_index_t& j,
                                bool newer_overlap, bool image_exists, int64_t image_size,
                                std::string* why) {
  // The first check that applies decides: an unverifiable block never reaches the journal, and a
  // block with no image is missing before any record is looked at.
  if (newer_overlap || !b.verifiable) return kNotVerifiable;
  if (!image_exists) {
    *why = "no image";
    return kMissing;
  }
  const journal_entry_t* e = journal_newest(j, b.devno, b.offset, b.length);
  // Newer records that cover the block whole decide, whether or not its own
  // record is still there: a journal compaction drops such a record.
  const uint64_t seq = e != nullptr ? e->seq : 0;
  // With no record of its own the bound is seq 0. The message dereferences journal_later_overlap,
  // so it relies on a covering record also being found as an overlapping one.
  if (journal_later_covers(j, b.devno, b.offset, b.length, seq)) {
    const journal_entry_t* later = journal_later_overlap(j, b.devno, b.offset, b.length, seq);
    *why = "overwritten later by the block at offset=" + std::to_string(later->offset) +
           " length=" + std::to_string(later->length);
    return kMismatched;
  }
  if (e == nullptr) {
    *why = "no journal record at this position";
    return kMissing;
  }
  // Only the record journal_newest returned is compared; an older record with the right hash does
  // not count.
  if (e->hash != b.xxh64) {
    *why = "the journal's newest record here has xxh64 " + hex(e->hash) + ", the manifest " + hex(b.xxh64);
    return kMismatched;
  }
  // A later record overlapping only part of the block also means its bytes changed.
  if (const journal_entry_t* later = journal_later_overlap(j, b.devno, b.offset, b.length, e->seq)) {
    *why = "overwritten later by the block at offset=" + std::to_string(later->offset) +
           " length=" + std::to_string(later->length);
    return kMismatched;
  }
  // Size comes last, so a block that is both overwritten and past the image's end is mismatched.
  // Example: offset 4096, length 4096, image 6000 bytes: 8192 > 6000 gives missing.
  if (b.offset + b.length > image_size) {
    *why = "the image ends at " + std::to_string(image_size) + ", before the block's end";
    return kMissing;
  }
  return kVerified;
}

int verify_agent(const manifest_t& m, const journal_index_t& j, const verify_options_t& opts,
                 std::vector<disk_result_t>* out, std::string* error) {
  // Indexed by manifest position, which is why the disk loop below walks every block by index and
  // skips other disks' blocks.
  const std::vector<bool> overlapped = newer_overlaps(m);
  int dir_fd = opts.dir_fd;
  bool own_dir = false;
  // ENOENT leaves dir_fd at -1, so every image reads as missing.
  if (dir_fd < 0 && !opts.dir_missing) {
    dir_fd = open(opts.agent_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 && errno != ENOENT) {
      *error = sys_error("open " + opts.agent_dir);
      return -1;
    }
    own_dir = dir_fd >= 0;
  }
  struct stat dst;
  // Images must belong to the directory's owner; 0 when there is no directory, where no image is
  // opened anyway.
  uid_t owner = dir_fd >= 0 && fstat(dir_fd, &dst) == 0 ? dst.st_uid : 0;
  struct closer_t {
    int fd;
    ~closer_t() {
      if (fd >= 0) close(fd);
    }
  } dir_closer{own_dir ? dir_fd : -1};
  for (const manifest_disk_t& disk : m.disks) {
    disk_result_t r;
    r.disk = disk;
    const std::string name = image_file_name(disk.devno);
    const std::string path = opts.agent_dir + "/" + name;
    int fd;
    if (open_image(dir_fd, opts.agent_dir, name, O_RDONLY, owner, &fd, &r.image_exists, &r.image_size,
                   error) != 0)
      return -1;
    // The deep check runs only on kVerified, which journal_verdict gives only when the image
    // exists, so hasher is non-null there.
    std::unique_ptr<image_hasher_t> hasher(fd >= 0 ? new image_hasher_t(fd) : nullptr);
    int rc = 0;
    for (size_t i = 0; i < m.blocks.size() && rc == 0; i++) {
      const manifest_block_t& b = m.blocks[i];
      if (b.devno != disk.devno) continue;
      r.blocks++;
      block_result_t br;
      br.block = b;
      br.verdict = journal_verdict(b, j, overlapped[i], r.image_exists, r.image_size, &br.why);
      if (br.verdict == kVerified && opts.deep) {
        uint64_t h;
        rc = hasher->hash(b.offset, b.length, &h, error);
        // A failed read gets the image's path before its error, stops the loop through rc and
        // returns -1 below.
        if (rc == 0 && h != b.xxh64) {
          br.verdict = kMismatched;
          br.why = "the image's bytes hash to " + hex(h) + ", the manifest says " + hex(b.xxh64);
        } else if (rc != 0) {
          *error = path + ": " + *error;
        }
      }
      switch (br.verdict) {
        case kVerified: r.verified++; break;
        case kNotVerifiable: r.not_verifiable++; break;
        case kMissing: r.missing++; r.failures.push_back(br); break;
        case kMismatched: r.mismatched++; r.failures.push_back(br); break;
      }
    }
    if (fd >= 0) close(fd);
    if (rc != 0) return -1;
    // Never for a disk of unknown size: its image is the only copy left.
    if (opts.fix_size && disk.size_known() && r.image_exists && r.image_size > disk.size) {
      // Only after every block was checked, so deep hashes read the image as found; image_size
      // keeps the found size, and truncated makes size_differs false.
      if (truncate_image(dir_fd, opts.agent_dir, name, owner, disk.size, error) != 0) return -1;
      r.truncated = true;
    }
    out->push_back(std::move(r));
  }
  return 0;
}
