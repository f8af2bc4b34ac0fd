// Mounted volumes: lsblk's device listing, each volume placed on its disk.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "agent/inventory/volume_list.h"

#include "agent/inventory/mounts.h"
#include "agent/inventory/volume_placement.h"
#include "agent/support/proc_runner.h"
#include "agent/support/text.h"
#include "agent/support/process_end.h"
#include "agent/support/slog.h"
#include "util/numbers.h"

std::vector<volume_info_t*>& g_volumes = *new std::vector<volume_info_t*>;  // lsblk order; written once by the main thread at start-up
std::vector<live_volume_t>& g_live_volumes = *new std::vector<live_volume_t>;  // lsblk order; likewise

namespace {

constexpr size_t kColumns = 7;  // KNAME TYPE MOUNTPOINT FSTYPE MAJ:MIN SIZE LOG-SEC

int64_t number_or(const std::string& text, int64_t fallback) {
  int64_t v = 0;
  return parse_int64(text, &v) ? v : fallback;
}

// Why a listed mount cannot become a volume record, or null when it can.
const char* refusal(const lsblk_mount_t& m, const std::string& volume_path) {
  if (volume_path.size() >= sizeof(volume_info_t::name)) return "device path too long";
  // Active swap shows as "[SWAP]": no file system to snapshot; it is read raw with its disk.
  if (m.mountpoint[0] != '/') return "not a mounted file system";
  if (m.mountpoint.size() >= sizeof(volume_info_t::mountpoint)) return "mount point too long";
  return nullptr;
}

}  // namespace

std::vector<lsblk_mount_t> parse_lsblk_listing(const std::string& listing) {
  std::vector<lsblk_mount_t> mounts;
  std::string current_disk;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t eol = listing.find('\n', pos);
    if (eol == std::string::npos) eol = listing.size();
    std::string line = listing.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    // Raw output escapes blanks inside values, so single spaces separate
    // exactly seven columns; a line that does not is dropped on its own
    // instead of shifting every column after it.
    std::vector<std::string> cols = split(line, " ");
    if (cols.size() != kColumns) {
      log_error("lsblk line without %zu columns ignored: %s", kColumns, line.c_str());
      continue;
    }
    if (cols[1] == "disk") current_disk = cols[0];
    if (cols[2].empty()) continue;
    lsblk_mount_t m;
    m.kname = decode_escapes(cols[0]);
    m.disk = decode_escapes(current_disk);
    m.mountpoint = decode_escapes(cols[2]);
    m.fstype = decode_escapes(cols[3]);
    m.majmin = cols[4];
    m.size = number_or(cols[5], 0);
    int64_t log_sec = number_or(cols[6], 512);
    m.log_sec = log_sec > 0 && log_sec <= (1 << 20) ? static_cast<int>(log_sec) : 512;
    mounts.push_back(m);
  }
  return mounts;
}

namespace {

// 0 with the listing in *listing, -1 when lsblk could not be run or failed.
int lsblk_listing(std::string* listing) {
  const char* args[] = {"lsblk", "-r", "-b", "-n", "--output",
                        "KNAME,TYPE,MOUNTPOINT,FSTYPE,MAJ:MIN,SIZE,LOG-SEC", nullptr};
  char* output = nullptr;
  size_t size = 0;
  int result = runcmd(args, output, size);
  *listing = output != nullptr ? std::string(output, size) : std::string();
  free(output);
  if (result == 0) return 0;
  // Without a trustworthy listing no volume is known; every disk is then
  // read whole from the raw device.
  if (result < 0) {
    log_error("lsblk could not be run: %s; no volumes listed", run_strerror(result));
  } else {
    log_error("lsblk failed with status %d; no volumes listed", result);
  }
  return -1;
}

mounted_device_t device_of(const lsblk_mount_t& m) {
  return mounted_device_t{m.kname, m.disk, m.majmin, m.fstype, m.size, m.log_sec};
}

void add_piece(std::vector<volume_info_t*>& volumes, const lsblk_mount_t& m,
               const std::string& volume_path, const volume_piece_t& piece, bool read_only) {
  volume_info_t* v = static_cast<volume_info_t*>(calloc(1, sizeof(volume_info_t)));
  if (v == nullptr) {
    perror("");
    end_process_abort("no memory for a volume record");
  }
  memcpy(v->name, volume_path.c_str(), volume_path.size() + 1);
  v->device_index = piece.device_index;
  v->offset = piece.offset;
  v->size = piece.size;
  v->source_offset = piece.source_offset;
  v->read_only = read_only;
  memcpy(v->mountpoint, m.mountpoint.c_str(), m.mountpoint.size() + 1);
  volumes.push_back(v);
  printf("DEBUG: volume [%s] on disk [%s] mounted at [%s] size: %lld offset %lld ro:%d device_index:%d\n",
         m.kname.c_str(), m.disk.c_str(), m.mountpoint.c_str(), static_cast<long long>(v->size),
         static_cast<long long>(v->offset), read_only ? 1 : 0, v->device_index);
}

// A volume whose bytes are read with its disks instead of through a snapshot.
void note_unplaced(const lsblk_mount_t& m, const std::string& volume_path, const placement_t& p,
                   bool read_only) {
  const char* path = volume_path.c_str();
  const char* at = m.mountpoint.c_str();
  switch (p.kind) {
    case PLACED:
      return;
    case NOT_REPLICATED:
      log_error("volume %s mounted at %s left out: %s", path, at, p.why.c_str());
      return;
    case IN_MEMORY:
      log_info("volume %s mounted at %s left out: %s, on no disk", path, at, p.why.c_str());
      return;
    case CANNOT_SNAPSHOT:
      if (read_only) {
        // Nothing writes to it: the raw read of its disks is a consistent copy.
        log_info("volume %s mounted at %s cannot be snapshotted (%s); it is read-only "
                 "everywhere and read with its disks", path, at, p.why.c_str());
        return;
      }
      log_error("volume %s mounted at %s cannot be snapshotted (%s): its bytes are read live "
                "with its disks", path, at, p.why.c_str());
      g_live_volumes.push_back(live_volume_t{volume_path, m.mountpoint, p.why});
      return;
  }
}

}  // namespace

int query_volumes(std::vector<disk_info_t*>& disks, std::vector<volume_info_t*>& volumes,
                  const char* mountinfo_file, const char* sys_root) {
  std::string listing;
  if (lsblk_listing(&listing) != 0) return -1;

  std::set<std::string> seen;  // a volume on several devices is listed under each
  for (const lsblk_mount_t& m : parse_lsblk_listing(listing)) {
    if (!seen.insert(m.kname).second) continue;
    std::string volume_path = "/dev/" + m.kname;
    if (const char* why = refusal(m, volume_path)) {
      if (volume_path.size() >= sizeof(volume_info_t::name)) printf("block path > 64 \n");
      log_error("volume %s mounted at %s left out: %s", volume_path.c_str(), m.mountpoint.c_str(), why);
      continue;
    }
    bool read_only = read_only_everywhere(m.majmin, mountinfo_file);
    // A volume must be placed exactly on the disks we replicate: one put on
    // the wrong disk or at a guessed offset would overwrite that disk's image.
    placement_t p = place_volume(disks, device_of(m), sys_root);
    if (p.kind != PLACED) {
      note_unplaced(m, volume_path, p, read_only);
      continue;
    }
    for (const volume_piece_t& piece : p.pieces) add_piece(volumes, m, volume_path, piece, read_only);
  }
  return 0;
}
