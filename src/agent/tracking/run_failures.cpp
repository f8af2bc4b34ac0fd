/*
 * Collects the source ranges this run failed to replicate in a mutex-guarded vector, merging each
 * range that continues the previous entry, and reports them beside the volumes listed in
 * g_live_volumes. Readers get a copy taken under the lock, so logging never holds the mutex.
 */
#include "agent/tracking/run_failures.h"

#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "agent/inventory/disks.h"
#include "agent/settings.h"
#include "agent/support/slog.h"

namespace {
std::mutex g_failures_lock;               // guards g_failures
std::vector<failed_range_t> g_failures;   // appended by the worker, read by the loop thread
}  // namespace

void note_failed_range(const char* path, int devno, int64_t offset, int64_t length,
                       const char* why) {
  std::lock_guard<std::mutex> guard(g_failures_lock);
  // Only the newest entry is a merge candidate. Example: last entry at offset 4096 with length
  // 4096, new range at 8192 with length 4096, same path, devno and cause: the entry grows to 8192
  // bytes. Whole-range entries (-1) never merge in either direction.
  if (!g_failures.empty()) {
    failed_range_t& last = g_failures.back();
    if (last.path == path && last.devno == devno && last.why == why && last.length >= 0 &&
        length >= 0 && last.offset + last.length == offset) {
      last.length += length;
      return;
    }
  }
  g_failures.push_back(failed_range_t{path, devno, offset, length, why});
}

size_t failed_range_count() {
  std::lock_guard<std::mutex> guard(g_failures_lock);
  return g_failures.size();
}

std::vector<failed_range_t> failed_ranges() {
  std::lock_guard<std::mutex> guard(g_failures_lock);
  return g_failures;
}

size_t log_failed_ranges() {
  // Works on a copy so the mutex is released before any log line is written.
  std::vector<failed_range_t> all = failed_ranges();
  for (const failed_range_t& f : all) {
    if (f.length < 0) {
      log_info("not replicated: disk %d, %s from disk offset %lld, whole range (%s)", f.devno,
               f.path.c_str(), static_cast<long long>(f.offset), f.why.c_str());
    } else {
      log_info("not replicated: disk %d, %s from disk offset %lld, %lld bytes (%s)", f.devno,
               f.path.c_str(), static_cast<long long>(f.offset),
               static_cast<long long>(f.length), f.why.c_str());
    }
  }
  return all.size();
}

size_t log_live_volumes() {
  for (const live_volume_t& v : g_live_volumes) {
    log_info("volume %s mounted at %s was read live, without a snapshot (%s)", v.name.c_str(),
             v.mountpoint.c_str(), v.why.c_str());
  }
  return g_live_volumes.size();
}

// With allow_live_volumes set, live reads are only logged and count as 0 failures; otherwise every
// listed volume counts.
size_t live_volumes_failing_the_run() { return allow_live_volumes ? 0 : g_live_volumes.size(); }

void clear_failed_ranges() {
  std::lock_guard<std::mutex> guard(g_failures_lock);
  g_failures.clear();
}
