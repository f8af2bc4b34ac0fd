// Ranges of the source that this run could not replicate (unreadable blocks,
// volumes whose snapshot never appeared), and the volumes it could only read
// live. The worker thread records them while
// it reads; the supervisor reads them when it ends the run, so that a run with
// gaps ends with status 1 instead of 0. Any thread may call; one internal mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct failed_range_t {
  std::string path;  // device that was read (disk, volume or snapshot)
  int devno;         // disk number on the wire
  int64_t offset;    // first byte, in disk coordinates
  int64_t length;    // bytes; -1 when the whole volume or range is missing
  std::string why;   // short cause ("read error 5", "snapshot device never appeared")
};

// Records one range; a range that continues the last one of the same device
// path and cause is merged into it, so a run of bad blocks is one entry.
void note_failed_range(const char* path, int devno, int64_t offset, int64_t length,
                       const char* why);

size_t failed_range_count();
std::vector<failed_range_t> failed_ranges();

// One log line per recorded range (worded for an operator). Returns the count.
size_t log_failed_ranges();

// Mounted writable volumes read live with their disks (g_live_volumes): one
// log line each. Returns the count.
size_t log_live_volumes();

// Live volumes that fail the run: all of them, unless allow_live_volumes is set.
size_t live_volumes_failing_the_run();

// Forgets every recorded range (tests only).
void clear_failed_ranges();

