// Block devices looked up by number ("MAJ:MIN") through sysfs: which disk or
// partition a mounted volume or a device-mapper segment lies on, the devices
// a stacked device (dm, md, ...) is built on, and the devices a btrfs file
// system spans. `sys_root` is "/sys" (tests pass a directory of their
// own). Any thread; used by the volume list at start-up.
#pragma once

#include <string>
#include <vector>

struct block_device_t {
  std::string name;  // kernel name: "sdx2", "nvme9n1p1", "sdy"
  std::string disk;  // the whole disk it belongs to ("sdx"); its own name for a disk
  bool partition;    // true for a partition of `disk`
};

// Looks up /sys/dev/block/MAJ:MIN. 0, or -1 when no such device is known.
int block_device_by_number(const char* sys_root, const std::string& majmin, block_device_t* out);

// The whole devices a device is built on, found by following the slaves/
// directories down from /sys/dev/block/MAJ:MIN (a partition counts as its
// disk). `devices` holds every whole device met on the way, the first one
// included, each once: for an LVM volume on dm-crypt on sdx2 "dm-0", "dm-1",
// "sdx". `complete` is false when the device is unknown, a slaves/ directory
// could not be read, or the stack is deeper than any real one: something
// further down may then be missing from `devices`.
struct device_stack_t {
  std::vector<std::string> devices;
  bool complete = true;
};
device_stack_t devices_beneath(const char* sys_root, const std::string& majmin);

// "MAJ:MIN" of each device of the mounted btrfs file system that has `majmin`
// among its devices; empty when no btrfs lists it.
std::vector<std::string> btrfs_member_numbers(const char* sys_root, const std::string& majmin);
