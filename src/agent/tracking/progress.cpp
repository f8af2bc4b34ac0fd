/*
 * Keeps run-wide transfer counters in process-wide atomics that callers bump from their own
 * threads, and turns them into one operator line. progress_snapshot copies the counters, taking
 * the disk name under its mutex, for a given monotonic time; progress_format derives rates,
 * percentage and ETA from that copy alone; progress_report chains both, logs the line and redraws
 * it on a terminal. progress_start_timer runs on the loop thread and fixes the callback that each
 * 10 s tick uses for the unacknowledged-block count.
 */
#include "agent/tracking/progress.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "agent/support/slog.h"

namespace {

std::atomic<int64_t> g_planned{0};   // bytes; worker thread
std::atomic<int64_t> g_read{0};      // bytes; worker thread
std::atomic<int64_t> g_skipped{0};   // bytes; worker thread
std::atomic<int64_t> g_sent{0};      // bytes; worker thread
std::atomic<int64_t> g_acked{0};     // bytes; loop thread
// -1 means no block has been read yet; progress_add_read replaces it only once, and
// progress_snapshot reports an elapsed time of 0 while it stays -1.
std::atomic<double> g_first_read_s{-1.0};  // monotonic seconds of the first read; worker
std::mutex g_disk_lock;              // guards g_disk
std::string g_disk = "-";            // current device; worker thread

uv_timer_t g_progress_timer;         // loop thread
// While null, each tick reports 0 unacknowledged blocks.
int (*g_unacked_count)() = nullptr;  // set once by progress_start_timer

const int kProgressPeriodMs = 10000;

double monotonic_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// For example, 50,000,000 bytes over 10 s gives 5.0; zero or negative seconds give 0 instead of
// dividing by zero.
double mbps(int64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0.0; }

void on_progress_tick(uv_timer_t*) {
  progress_report("tick", g_unacked_count ? g_unacked_count() : 0);
}

}  // namespace

void progress_set_planned(int64_t bytes) { g_planned = bytes; }

void progress_set_disk(const char* name) {
  std::lock_guard<std::mutex> hold(g_disk_lock);
  g_disk = name;
}

void progress_add_read(int64_t bytes) {
  double unset = -1.0;
  // The exchange only succeeds while the value is still -1, so the first reader's time wins even
  // when several threads race; later calls leave it alone.
  g_first_read_s.compare_exchange_strong(unset, monotonic_s());
  g_read += bytes;
}

void progress_add_skipped(int64_t bytes) { g_skipped += bytes; }
void progress_add_sent(int64_t bytes) { g_sent += bytes; }
void progress_add_acked(int64_t bytes) { g_acked += bytes; }

progress_snapshot_t progress_snapshot(double now_s, int unacked_blocks) {
  progress_snapshot_t s;
  {
    std::lock_guard<std::mutex> hold(g_disk_lock);
    s.disk = g_disk;
  }
  // The counters are loaded one at a time, not as a group, so a snapshot may combine values taken
  // at slightly different moments.
  s.planned = g_planned;
  s.read = g_read;
  s.skipped = g_skipped;
  s.sent = g_sent;
  s.acked = g_acked;
  s.unacked_blocks = unacked_blocks;
  double first = g_first_read_s;
  s.elapsed_s = first < 0 ? 0 : now_s - first;
  return s;
}

std::string progress_format(const progress_snapshot_t& s) {
  double read_rate = mbps(s.read, s.elapsed_s);
  double pct = s.planned > 0 ? 100.0 * s.read / s.planned : 0.0;
  // Read bytes can exceed the plan, so the percentage is capped at 100.
  if (pct > 100.0) pct = 100.0;
  long long eta = -1;
  // ETA stays -1 without a rate or a plan. Example: planned 1,000,000,000, read 400,000,000 at
  // 20.0 MB/s leaves 600 MB, so 30 s; the +0.5 rounds to the nearest second.
  if (read_rate > 0 && s.planned > 0) {
    int64_t left = s.planned > s.read ? s.planned - s.read : 0;
    eta = static_cast<long long>(left / 1e6 / read_rate + 0.5);
  }
  char line[512];
  // snprintf cuts the line at 511 characters, so a very long disk name shortens the fields after
  // it.
  snprintf(line, sizeof line,
           "disk=%s planned=%lld read=%lld skipped=%lld sent=%lld acked=%lld unacked_blocks=%d "
           "read_mbps=%.1f send_mbps=%.1f done_pct=%.1f eta_s=%lld",
           s.disk.c_str(), static_cast<long long>(s.planned), static_cast<long long>(s.read),
           static_cast<long long>(s.skipped), static_cast<long long>(s.sent),
           static_cast<long long>(s.acked), s.unacked_blocks, read_rate,
           mbps(s.sent, s.elapsed_s), pct, eta);
  return line;
}

void progress_report(const char* why, int unacked_blocks) {
  std::string line = progress_format(progress_snapshot(monotonic_s(), unacked_blocks));
  log_info("progress(%s) %s", why, line.c_str());
  // Only a terminal gets the control sequences; redirected standard error receives nothing here.
  if (isatty(STDERR_FILENO)) {
    // One live line: return to its start and clear to the end.
    fprintf(stderr, "\r\033[K%s", line.c_str());
    fflush(stderr);
  }
}

void progress_start_timer(uv_loop_t* loop, int (*unacked_count)()) {
  g_unacked_count = unacked_count;
  uv_timer_init(loop, &g_progress_timer);
  uv_timer_start(&g_progress_timer, on_progress_tick, kProgressPeriodMs, kProgressPeriodMs);
  // The timer must not keep the loop alive on its own.
  uv_unref(reinterpret_cast<uv_handle_t*>(&g_progress_timer));
}
