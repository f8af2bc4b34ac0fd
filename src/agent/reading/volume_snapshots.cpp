/*
 * Keeps one snapshot per volume name while that volume's pieces are read. snapshot_for_piece
 * creates the g_snapshots entry at the first piece it sees, counting how many pieces will be read,
 * and piece_done counts down to tear the snapshot down at zero. A failed snapshot stays in the map
 * with an empty path, so later pieces of the volume get "" and are recorded as failed without
 * another attempt.
 */
#include "agent/reading/volume_snapshots.h"

#include <map>

#include "agent/settings.h"
#include "agent/snapshot/lifecycle.h"
#include "agent/support/slog.h"
#include "agent/support/system.h"
#include "agent/tracking/run_failures.h"
#include "util/files.h"

namespace {

struct volume_snapshot_t {
  int minor = 0;
  std::string path;     // "" when the snapshot failed
  // Set once when the entry is made; piece_done lowers it and erases the entry once it is no
  // longer above zero.
  int pieces_left = 0;  // pieces still to be read
};

std::map<std::string, volume_snapshot_t> g_snapshots;  // by volume name; worker thread

// A device index with no matching disk counts as not read; with skip_offline_enabled an offline
// disk is not read either.
bool disk_is_read(int device_index) {
  for (const disk_info_t* d : g_disks)
    if (d->device_index == device_index) return !(skip_offline_enabled && d->is_offline);
  return false;
}

// Counts the g_volumes records sharing this name on disks that are read. For example, pieces on
// disks 0 and 1 with disk 1 offline and skipping on give 1.
int pieces_to_read(const char* name) {
  int n = 0;
  for (const volume_info_t* v : g_volumes)
    if (std::string(v->name) == name && disk_is_read(v->device_index)) n++;
  return n;
}

// Makes the snapshot and waits for its device; "" on failure (logged).
std::string make_snapshot(const volume_info_t* v, int* minor) {
  *minor = create_snap(v->name);
  if (*minor < 0) {
    log_error("create snap for %s failed (%d); volume not read", v->name, *minor);
    return "";
  }
  std::string snap_path = get_snap_path(*minor);
  log_info("create snap %s for %s\n", snap_path.c_str(), v->name);
  for (int waited = 0; !file_exists(snap_path.c_str()); waited++) {
    if (waited >= kSnapDeviceWaitSeconds) {
      log_error("snapshot device %s did not appear within %d s; volume %s not read",
                snap_path.c_str(), kSnapDeviceWaitSeconds, v->name);
      remove_snap(*minor);
      return "";
    }
    log_info("wait device\n");
    wf_sleep(1);
  }
  return snap_path;
}

}  // namespace

std::string snapshot_for_piece(const volume_info_t* piece) {
  auto it = g_snapshots.find(piece->name);
  if (it == g_snapshots.end()) {
    volume_snapshot_t s;
    s.pieces_left = pieces_to_read(piece->name);
    s.path = make_snapshot(piece, &s.minor);
    it = g_snapshots.emplace(piece->name, s).first;
  }
  if (it->second.path.empty()) {
    const char* why = it->second.minor < 0 ? "snapshot not created" : "snapshot device never appeared";
    note_failed_range(piece->name, piece->device_index, piece->offset, piece->size, why);
  }
  return it->second.path;
}

void piece_done(const volume_info_t* piece) {
  auto it = g_snapshots.find(piece->name);
  if (it == g_snapshots.end()) return;
  volume_snapshot_t& s = it->second;
  // A count that started at 0 or 1 ends at the first call, because 0 and -1 are not above zero.
  if (--s.pieces_left > 0) return;
  // An empty path means the snapshot was never made or was already removed while waiting, so there
  // is nothing to destroy.
  if (!s.path.empty()) remove_snap(s.minor);
  g_snapshots.erase(it);
}
