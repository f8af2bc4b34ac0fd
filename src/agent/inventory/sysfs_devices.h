// Block devices looked up by number ("MAJ:MIN") through sysfs: which disk or
// partition a device-mapper segment lies on, and how many devices a btrfs
// file system spans. `sys_root` is "/sys" (tests pass a directory of their
// own). Any thread; used by the volume list at start-up.
#pragma once

#include <string>

struct block_device_t {
  std::string name;  // kernel name: "sdx2", "nvme9n1p1", "sdy"
  std::string disk;  // the whole disk it belongs to ("sdx"); its own name for a disk
  bool partition;    // true for a partition of `disk`
};

// Looks up /sys/dev/block/MAJ:MIN. 0, or -1 when no such device is known.
int block_device_by_number(const char* sys_root, const std::string& majmin, block_device_t* out);

// Devices of the mounted btrfs file system that has `majmin` among its
// devices (sys_root/fs/btrfs/<uuid>/devices/*/dev); 0 when no btrfs lists it.
int btrfs_device_count(const char* sys_root, const std::string& majmin);
