// Disk records as the inventory makes them (calloc'd, released with free),
// for tests that hand the disk and volume lists a disk list of their own.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "agent/inventory/disks.h"

inline disk_info_t* make_disk(const char* name, int index, int64_t size = 0) {
  disk_info_t* d = static_cast<disk_info_t*>(calloc(1, sizeof(disk_info_t)));
  snprintf(d->name, sizeof d->name, "%s", name);
  d->device_index = index;
  d->size = size;
  return d;
}

inline void free_all(std::vector<disk_info_t*>& disks) {
  for (disk_info_t* d : disks) free(d);
  disks.clear();
}
