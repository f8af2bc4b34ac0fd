// Whole disks: the kernel's block device list (/sys/block) with each disk's
// size, sorted by name and numbered. Filled once on the main thread at
// start-up (g_disks); the one-shot size commands take a fresh list.
#pragma once

#include <stdint.h>

#include <vector>

#include "agent/inventory/disks.h"

constexpr int64_t kGiB = 1073741824;  // the unit of the size commands

// Appends one record per disk under `sysfs_block_dir`, sorts by name and numbers
// them. Sizes come from the device (BLKGETSIZE64), or from the entry's sysfs
// "size" when the device cannot be opened or measured (-1 when neither works).
// Returns 0, or 1 when the directory cannot be opened. A device path that does
// not fit `name` prints "block path > 64 " and aborts the process.
// Device-mapper (dm-N), md (mdN) and zram devices are not listed. A device
// without a medium (open fails with ENXIO or ENOMEDIUM, or its size is 0) is
// marked offline.
int query_disks(std::vector<disk_info_t*>& disks, const char* sysfs_block_dir = "/sys/block");

// Size of a block device in bytes, or -1.
int64_t get_disk_size(const char* dev);

// The same, and the errno of a failed open in *open_errno (0 when it opened).
int64_t measure_disk(const char* dev, int* open_errno);

// device_index of the first disk named `path`, or 0.
int device_path_to_index(std::vector<disk_info_t*>& disks, const char* path);

bool diskcmp(const disk_info_t* a, const disk_info_t* b);

// An empty card reader or removable drive: opening it failed with ENXIO or
// ENOMEDIUM, or it opened with size 0. Other failures (EACCES, a missing
// node) say nothing about a medium.
bool disk_has_no_medium(int open_errno, int64_t size);

// Whole-GiB sizes of a fresh inventory, in disk order (an unreadable disk counts 0).
std::vector<int> get_disk_sizes();

// Whole-GiB size of each disk, truncated toward zero (-1 gives 0).
std::vector<int> disk_sizes_in_gib(const std::vector<disk_info_t*>& disks);
