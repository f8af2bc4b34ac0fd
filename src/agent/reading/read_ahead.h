// Read-ahead of one range: a thread of its own reads the range's blocks in
// order into block buffers and queues them, a few ahead, so the device stays
// busy while the block reader hashes, looks up and hands over earlier blocks.
// Reads bypass the page cache (O_DIRECT) where the device and the position
// allow, and go through it otherwise. A ReadAhead is made, read and destroyed
// by one thread (the block reader's); its own thread touches only the device,
// the block buffers and the queue.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

constexpr int kReadAheadBlocks = 2;  // blocks read and queued ahead of the reader

enum read_event_kind_t {
  READ_BLOCK,      // `got` bytes at `pos` are in `buf`
  READ_FAILED,     // the block at `pos` (`want` bytes) could not be read: `err`
  READ_FILE_END,   // a read at `pos` found the end of the device
  READ_RANGE_END,  // the range is read (or an unreadable block reached the device's end)
  READ_NO_MEMORY,  // no block buffer could be allocated
};

struct read_event_t {
  read_event_kind_t kind = READ_RANGE_END;
  std::shared_ptr<char> buf;  // READ_BLOCK only: the block's bytes
  uint64_t pos = 0;           // byte position in the device
  size_t want = 0;            // bytes asked for
  size_t got = 0;             // READ_BLOCK: bytes read, 1..want
  int err = 0;                // READ_FAILED: errno of the read
};

// The positioned read the read-ahead uses (pread(2) unless a test installs
// another; null restores it), for direct and page-cache reads alike. Set it
// before a range starts.
typedef ssize_t (*block_pread_fn_t)(int fd, void* buf, size_t count, off_t offset);
void set_block_pread_fn(block_pread_fn_t fn);

// How the read-ahead opens a device for direct reads (open(path, O_RDONLY |
// O_DIRECT) unless a test installs another; null restores it). -1 with errno
// when refused: the range is then read through the page cache.
typedef int (*direct_open_fn_t)(const char* path);
void set_direct_open_fn(direct_open_fn_t fn);

class ReadAhead {
 public:
  // Starts reading `length` bytes of `path` from `offset` (`length` may run
  // past the device's end: the end stops it). `fd` is `path` opened for
  // reads through the page cache; the caller keeps it open until this object
  // is destroyed. `device_end` is the device's size (-1 when unknown): past
  // an unreadable block the range stops there. A direct descriptor is opened
  // here and closed by the destructor.
  ReadAhead(const char* path, int fd, uint64_t offset, uint64_t length, off_t device_end);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Stops the thread (a read in progress completes first) and drops the
  // blocks not taken.
  ~ReadAhead();

  // The next event in range order; waits for it. After READ_FILE_END,
  // READ_RANGE_END or READ_NO_MEMORY nothing more comes.
  read_event_t next();

  // Whether the range started with direct reads (false when refused).
  bool direct_at_start() const { return direct_at_start_; }

 private:
  void run();
  ssize_t read_at(char* buf, size_t want, uint64_t pos);
  bool push(read_event_t ev);  // false when told to stop

  const char* path_;
  int fd_;
  int direct_fd_;
  size_t align_;  // bytes; direct reads need position and length multiples of it
  uint64_t offset_;
  uint64_t length_;
  off_t device_end_;
  bool direct_at_start_;

  std::mutex lock_;                 // guards queue_ and stop_
  std::condition_variable changed_;
  std::deque<read_event_t> queue_;  // events read and not yet taken
  bool stop_ = false;
  std::thread thread_;
};
