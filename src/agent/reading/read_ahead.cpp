#include "agent/reading/read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/reading/block_buffers.h"
#include "agent/support/slog.h"
#include "proto/wire_constants.h"

namespace {

block_pread_fn_t g_pread = pread;  // set by tests before a range starts

int open_direct(const char* path) { return open(path, O_RDONLY | O_DIRECT | O_CLOEXEC); }
direct_open_fn_t g_direct_open = open_direct;  // likewise

ssize_t pread_full_or_eof(int fd, char* buf, size_t want, uint64_t pos) {
  ssize_t got;
  do {
    got = g_pread(fd, buf, want, static_cast<off_t>(pos));
  } while (got < 0 && errno == EINTR);
  return got;
}

// The alignment direct reads need: the logical sector size of a block
// device; a page for anything else (files in tests, snapshot images).
size_t direct_alignment(int fd) {
  struct stat st;
  int sector = 0;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &sector) == 0 &&
      sector > 0) {
    return static_cast<size_t>(sector);
  }
  return kBlockBufferAlign;
}

}  // namespace

void set_block_pread_fn(block_pread_fn_t fn) { g_pread = fn ? fn : pread; }

void set_direct_open_fn(direct_open_fn_t fn) { g_direct_open = fn ? fn : open_direct; }

ReadAhead::ReadAhead(const char* path, int fd, uint64_t offset, uint64_t length,
                     off_t device_end)
    : path_(path),
      fd_(fd),
      direct_fd_(g_direct_open(path)),
      align_(direct_alignment(fd)),
      offset_(offset),
      length_(length),
      device_end_(device_end),
      direct_at_start_(direct_fd_ >= 0) {
  if (direct_fd_ < 0) {
    log_info("direct reads refused for %s (%s): reading through the page cache", path,
             strerror(errno));
  }
  thread_ = std::thread(&ReadAhead::run, this);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (direct_fd_ >= 0) close(direct_fd_);
}

read_event_t ReadAhead::next() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return !queue_.empty(); });
  read_event_t ev = std::move(queue_.front());
  queue_.pop_front();
  guard.unlock();
  changed_.notify_all();  // room for one more
  return ev;
}

bool ReadAhead::push(read_event_t ev) {
  std::unique_lock<std::mutex> guard(lock_);
  if (stop_) return false;
  queue_.push_back(std::move(ev));
  guard.unlock();
  changed_.notify_all();
  return true;
}

// Direct when the position and length allow it; a device that accepted the
// direct open but refuses the read (EINVAL) is read through the page cache
// from then on. A tail that is not sector-aligned always goes that way.
ssize_t ReadAhead::read_at(char* buf, size_t want, uint64_t pos) {
  if (direct_fd_ >= 0 && pos % align_ == 0 && want % align_ == 0) {
    ssize_t got = pread_full_or_eof(direct_fd_, buf, want, pos);
    if (got >= 0 || errno != EINVAL) return got;
    log_info("direct read refused for %s at %llu (%s): reading through the page cache", path_,
             static_cast<unsigned long long>(pos), strerror(errno));
    close(direct_fd_);
    direct_fd_ = -1;
  }
  return pread_full_or_eof(fd_, buf, want, pos);
}

// The loop the reader once ran itself: a failed block is reported and
// skipped, a read of 0 bytes ends the range, a short read is reported as it
// is and the next block starts where it ended.
void ReadAhead::run() {
  uint64_t done = 0;
  while (done < length_) {
    {
      // At most kReadAheadBlocks events wait; the next read starts only
      // when there is room for its result.
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] {
        return stop_ || queue_.size() < static_cast<size_t>(kReadAheadBlocks);
      });
      if (stop_) return;
    }
    read_event_t ev;
    ev.pos = offset_ + done;
    ev.want = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(bf_proto::kBlockSize), length_ - done));
    ev.buf = block_buffer_take();
    if (ev.buf == nullptr) {
      ev.kind = READ_NO_MEMORY;
      push(std::move(ev));
      return;
    }
    ssize_t got = read_at(ev.buf.get(), ev.want, ev.pos);
    if (got == 0) {
      ev.kind = READ_FILE_END;
      ev.buf.reset();
      push(std::move(ev));
      return;
    }
    if (got < 0) {
      ev.kind = READ_FAILED;
      ev.err = errno;
      ev.buf.reset();
      done += ev.want;
      if (!push(std::move(ev))) return;
      if (device_end_ >= 0 && offset_ + done >= static_cast<uint64_t>(device_end_)) break;
      continue;
    }
    ev.kind = READ_BLOCK;
    ev.got = static_cast<size_t>(got);
    done += ev.got;
    if (!push(std::move(ev))) return;
  }
  read_event_t end;
  end.kind = READ_RANGE_END;
  end.pos = offset_ + done;
  push(std::move(end));
}
