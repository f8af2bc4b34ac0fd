// Where a mounted volume's bytes lie on the replicated disks, and whether a
// snapshot of it can be read onto them: a partition or whole disk is one
// piece; a linear logical volume is one piece per segment; md arrays,
// striped, mirrored or encrypted device-mapper volumes, multi-device btrfs
// and anything else stacked on replicated disks (found through sysfs) cannot
// be placed. Main thread, at start-up (runs fdisk and dmsetup).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "agent/inventory/disks.h"

struct volume_piece_t {
  int device_index;       // disk the piece lies on
  int64_t offset;         // byte offset on that disk
  int64_t size;           // bytes
  int64_t source_offset;  // byte offset in the volume's own device
};

enum placement_kind_t {
  PLACED,           // `pieces` hold the volume, in volume order
  NOT_REPLICATED,   // none of its bytes lie on a replicated disk: nothing to do
  IN_MEMORY,        // zram: its bytes live in memory
  CANNOT_SNAPSHOT,  // its bytes lie on replicated disks but not as readable pieces (`why`)
};

struct placement_t {
  placement_kind_t kind = CANNOT_SNAPSHOT;
  std::vector<volume_piece_t> pieces;
  std::string why;  // for NOT_REPLICATED and CANNOT_SNAPSHOT, worded for the operator
};

// What the volume list knows of a mounted device.
struct mounted_device_t {
  std::string kname;   // kernel name: "sdx1", "dm-0", "md127", "zram0"
  std::string disk;    // kernel name of the disk lsblk lists it under ("" if none); used only
                       // when sysfs does not know `majmin`
  std::string majmin;  // "259:3"
  std::string fstype;  // "ext4", "btrfs", ...
  int64_t size;        // bytes
  int log_sec;         // logical sector size
};

// Places `dev` on `disks`. `sys_root` is "/sys" (tests pass their own tree).
placement_t place_volume(const std::vector<disk_info_t*>& disks, const mounted_device_t& dev,
                         const char* sys_root);
