// Mounted volumes: lsblk's device listing, each mounted file system placed on
// the disk it lies on (offset from fdisk_offsets.h). Filled once on the main
// thread at start-up (g_volumes); the listing parser is pure, any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "agent/inventory/disks.h"

// Appends one record per piece of each mounted volume of the lsblk listing
// (volume_placement.h), marked read-only when it is mounted read-only
// everywhere (`mountinfo_file`). A volume that cannot be placed is left out
// with a log line and its bytes are read with the raw disks; when it is
// writable it is also added to g_live_volumes. Swap and names too long for
// the record are left out too. Returns 0; -1 when lsblk could not be run or
// failed (no volumes are added then).
int query_volumes(std::vector<disk_info_t*>& disks, std::vector<volume_info_t*>& volumes,
                  const char* mountinfo_file = "/proc/self/mountinfo",
                  const char* sys_root = "/sys");

// One line of the lsblk listing that carries a mount point.
struct lsblk_mount_t {
  std::string kname;       // kernel name of the mounted device
  std::string disk;        // kernel name of the last "disk" line before it ("" if none); placement
                           // trusts it only where sysfs does not know the device
  std::string mountpoint;  // with lsblk's \xHH escapes decoded
  std::string fstype;      // "ext4", "btrfs", ... ("" when none)
  std::string majmin;      // "259:3"
  int64_t size;            // bytes (0 when not a number)
  int log_sec;             // logical sector size in bytes (512 when not a number)
};

// The mounted devices of a `lsblk -r -b -n --output
// KNAME,TYPE,MOUNTPOINT,FSTYPE,MAJ:MIN,SIZE,LOG-SEC` listing, in listing order.
std::vector<lsblk_mount_t> parse_lsblk_listing(const std::string& listing);
