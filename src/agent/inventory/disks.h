// The disk and volume records of the inventory. Filled once at start-up on
// the main thread (disk_list.h, volume_list.h); read-only afterwards, from
// any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct disk_info_t {
  char name[64];     // "/dev/" + the /sys/block entry name, NUL-terminated
  int device_index;  // position in g_disks after sorting; the disk's number on the wire
  int64_t size;      // bytes (from sysfs when the device cannot be opened); -1 when unknown
  bool is_offline;   // no medium: opening it gave ENXIO or ENOMEDIUM, or its size is 0
};

// One contiguous piece of a mounted volume on one disk. A partition (or a
// file system on a whole disk) is one piece; a linear logical volume has one
// record per segment, in volume order, all with the same name and mount point.
struct volume_info_t {
  char name[64];          // "/dev/" + the kernel name lsblk reports
  int device_index;       // device_index of the disk this piece lies on
  int64_t offset;         // byte offset of the piece's first byte on its disk
  int64_t size;           // bytes of the piece (a partition: the whole volume)
  char mountpoint[4096];  // mount point, escapes decoded, NUL-terminated
  int64_t source_offset;  // where the piece starts in the volume's own device (0 for a partition)
  bool read_only;         // mounted read-only everywhere: it cannot change while read
};

// A mounted, writable volume the agent cannot snapshot (an md array, a
// striped or encrypted device-mapper volume, a multi-device btrfs, a volume
// whose place on the disks is unknown). Its bytes are read live with its
// disks; the run then ends with status 1 unless allow_live_volumes is set.
struct live_volume_t {
  std::string name;        // "/dev/" + kernel name
  std::string mountpoint;
  std::string why;         // short cause, for the operator
};

// Both lists live on the heap and are never destroyed, not even by exit():
// a worker thread may still be reading them while another thread ends the
// process, and the records they point to stay reachable to the end.
extern std::vector<disk_info_t*>& g_disks;      // sorted by name; never freed
extern std::vector<volume_info_t*>& g_volumes;  // lsblk order; never freed
extern std::vector<live_volume_t>& g_live_volumes;  // lsblk order; never freed
