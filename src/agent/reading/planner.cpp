/*
 * Walks every disk in inventory order, turning each into a plan of raw and volume ranges and
 * feeding each range to sync_send, then waits for all acknowledgements. plan_disk builds the plan
 * from the inventory. planned_bytes and send_disk both rebuild it with the same inputs, so the
 * progress total matches what is read. Volume ranges are read directly or through a snapshot,
 * depending on settings and the volume's read_only flag.
 */
#include "agent/reading/planner.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "agent/run_state.h"
#include "agent/reading/block_reader.h"
#include "agent/reading/volume_snapshots.h"
#include "agent/tracking/unacked_blocks.h"
#include "agent/settings.h"
#include "agent/tracking/progress.h"
#include "agent/network/replies.h"
#include "agent/tracking/run_failures.h"
#include "agent/support/slog.h"
#include "agent/support/system.h"

disk_plan_t plan_disk(const disk_info_t* disk, const std::vector<volume_info_t*>& volumes,
                      bool tail_send_enabled) {
  disk_plan_t plan;
  plan.has_tail_step = false;
  plan.tail_length = 0;

  // Only this disk's volumes are kept; stable_sort keeps inventory order among volumes with equal
  // offsets.
  std::vector<volume_info_t*> mine;
  for (volume_info_t* v : volumes) {
    if (v->device_index == disk->device_index) mine.push_back(v);
  }
  std::stable_sort(mine.begin(), mine.end(), [](const volume_info_t* a, const volume_info_t* b) {
    return a->offset < b->offset;
  });

  int64_t pos = 0;
  size_t next = 0;
  // Each pass plans one volume, or the tail once the volumes run out. Example: disk size 100,
  // volumes at 10 (size 30) and 50 (size 20) give {0,raw,10}, {10,v1,30}, {40,raw,10}, {50,v2,20},
  // then {70,raw,30} only when tail sending is enabled.
  do {
    if (next < mine.size()) {
      volume_info_t* v = mine[next++];
      plan.sorted.push_back(v);
      if (plan.ranges.empty()) {
        if (v->offset > 0) plan.ranges.push_back({0, nullptr, v->offset});
      } else {
        const plan_range_t& last = plan.ranges.back();
        int64_t end = last.start + last.length;
        // The gap is measured from the end of the last planned range; an overlapping or adjacent
        // volume adds no raw range.
        if (v->offset - end > 0) plan.ranges.push_back({end, nullptr, v->offset - end});
      }
      plan.ranges.push_back({v->offset, v, v->size});
      // A volume reaching disk->size or beyond ends the loop before the tail step, so
      // has_tail_step stays false and any later volumes are left out of sorted and ranges.
      pos = v->offset + v->size;
    } else {
      plan.has_tail_step = true;
      // The tail length is kept even when the tail is not sent, so send_disk can log it.
      plan.tail_length = disk->size - pos;
      if (tail_send_enabled) plan.ranges.push_back({pos, nullptr, plan.tail_length});
      pos = disk->size;
    }
  } while (pos < disk->size);
  return plan;
}

namespace {

// Reads a piece of a volume through the volume's snapshot; a snapshot that
// cannot be made or never shows up is recorded as a gap of this run (the run
// then ends with status 1).
void send_piece_through_snapshot(const plan_range_t& r) {
  volume_info_t* v = r.volume;
  std::string snap_path = snapshot_for_piece(v);
  // An empty path skips the read, but piece_done runs either way.
  if (!snap_path.empty()) {
    sync_send(nullptr, snap_path.c_str(), static_cast<uint64_t>(v->source_offset),
              static_cast<uint64_t>(r.length), v->device_index, v);
  }
  piece_done(v);
}

// Reads a piece straight from the volume's own device.
void send_piece_directly(const plan_range_t& r) {
  volume_info_t* v = r.volume;
  sync_send(nullptr, v->name, static_cast<uint64_t>(v->source_offset),
            static_cast<uint64_t>(r.length), v->device_index, v);
}

// Used by both planned_bytes and the read loop, so skipped disks count toward neither.
bool disk_is_skipped(const disk_info_t* disk) { return skip_offline_enabled && disk->is_offline; }

// Bytes the plans of every disk cover (a "to the end" range counts the disk's size).
int64_t planned_bytes() {
  int64_t total = 0;
  for (const disk_info_t* disk : g_disks) {
    if (disk_is_skipped(disk)) continue;
    for (const plan_range_t& r : plan_disk(disk, g_volumes, tail_send_enabled).ranges) {
      // sync_send reads a length-0 range to the device's end, so it is counted as the rest of the
      // disk.
      total += r.length > 0 ? r.length : std::max<int64_t>(disk->size - r.start, 0);
    }
  }
  return total;
}

void send_disk(const disk_info_t* disk) {
  disk_plan_t plan = plan_disk(disk, g_volumes, tail_send_enabled);
  progress_set_disk(disk->name);
  for (const volume_info_t* v : plan.sorted) {
    log_info("sorted: Volume %s on disk %d, offset %lld, size %lld\n", v->name, v->device_index,
             static_cast<long long>(v->offset), static_cast<long long>(v->size));
  }
  if (plan.has_tail_step) log_info("tail length: %lld\n", static_cast<long long>(plan.tail_length));
  for (const plan_range_t& r : plan.ranges) {
    log_info("Plan: block\n%lld %lld v:%p\n", static_cast<long long>(r.start),
             static_cast<long long>(r.length), static_cast<void*>(r.volume));
  }
  for (const plan_range_t& r : plan.ranges) {
    log_info("block\n%lld %lld v:%p\n", static_cast<long long>(r.start),
             static_cast<long long>(r.length), static_cast<void*>(r.volume));
    // Raw ranges are read from the whole disk with no volume, so each byte's disk offset is its
    // offset in the device.
    if (r.volume == nullptr) {
      sync_send(nullptr, disk->name, static_cast<uint64_t>(r.start),
                static_cast<uint64_t>(r.length), disk->device_index, nullptr);
    } else if (allow_skip_snap) {
      send_piece_directly(r);
    } else if (r.volume->read_only) {
      // Nothing writes to it while it is read: no snapshot needed (and its
      // copy-on-write file could not be created on it).
      log_info("volume %s is mounted read-only everywhere: read directly, without a snapshot",
               r.volume->name);
      send_piece_directly(r);
    } else {
      send_piece_through_snapshot(r);
    }
  }
  progress_report("disk read", unacker->get_length());
}

}  // namespace

void sync_read_block_to_async_send2(uv_work_t*) {
  wf_sleep(10);  // the connections opened at start-up complete meanwhile
  for (const volume_info_t* v : g_volumes) {
    log_info("Volume %s on disk %d, offset %lld, size %lld\n", v->name, v->device_index,
             static_cast<long long>(v->offset), static_cast<long long>(v->size));
  }
  // The total is set before any disk is read, so progress can be shown as a share of it.
  progress_set_planned(planned_bytes());
  for (const disk_info_t* disk : g_disks) {
    if (disk_is_skipped(disk)) {
      log_info("skip offline disk");
      continue;
    }
    log_info("----\n");
    send_disk(disk);
  }
  // Blocks until wait_all_block_is_ack returns, after every disk has been handed to the reader.
  wait_all_block_is_ack();
  progress_report("all acknowledged", unacker->get_length());
  log_info("all done\n");
  // Set last, after that wait and the final progress report.
  planner_returned = true;
}
