#include "agent/inventory/volume_placement.h"

#include <string.h>

#include "agent/inventory/disk_list.h"
#include "agent/inventory/dm_table.h"
#include "agent/inventory/fdisk_offsets.h"
#include "agent/inventory/sysfs_devices.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

const disk_info_t* find_disk(const std::vector<disk_info_t*>& disks, const std::string& path) {
  for (const disk_info_t* disk : disks) {
    if (path == disk->name) return disk;
  }
  return nullptr;
}

placement_t refused(placement_kind_t kind, const std::string& why) {
  placement_t p;
  p.kind = kind;
  p.why = why;
  return p;
}

// A partition or a file system on a whole disk: one piece, at the
// partition's start in the disk's own partition table.
placement_t place_partition(const std::vector<disk_info_t*>& disks, const mounted_device_t& dev) {
  std::string disk_path = "/dev/" + dev.disk;
  const disk_info_t* disk = find_disk(disks, disk_path);
  if (disk == nullptr) return refused(NOT_REPLICATED, "its disk [" + disk_path + "] is not replicated");
  std::string volume_path = "/dev/" + dev.kname;
  int64_t offset = get_volume_offset_on_disk(volume_path.c_str(), disk_path.c_str(), dev.log_sec);
  if (offset < 0) return refused(CANNOT_SNAPSHOT, "not a partition of " + disk_path);
  placement_t p;
  p.kind = PLACED;
  p.pieces.push_back({disk->device_index, offset, dev.size, 0});
  return p;
}

// Where a linear segment starts on a replicated disk: the disk itself, or a
// partition of it (its start from the disk's partition table). -1 when the
// segment's device is not a replicated disk or one of its partitions; -2
// when it is, but the partition cannot be found in the table.
int64_t segment_disk_offset(const std::vector<disk_info_t*>& disks, const dm_segment_t& seg,
                            const char* sys_root, const disk_info_t** disk) {
  block_device_t below;
  if (block_device_by_number(sys_root, seg.device, &below) != 0) return -1;
  *disk = find_disk(disks, "/dev/" + below.disk);
  if (*disk == nullptr) return -1;
  if (!below.partition) return seg.device_offset;
  int64_t start = get_volume_offset_on_disk(("/dev/" + below.name).c_str(), (*disk)->name);
  if (start < 0) return -2;
  return start + seg.device_offset;
}

placement_t place_linear(const std::vector<disk_info_t*>& disks,
                         const std::vector<dm_segment_t>& table, const char* sys_root) {
  placement_t p;
  p.kind = PLACED;
  size_t outside = 0;
  for (const dm_segment_t& seg : table) {
    const disk_info_t* disk = nullptr;
    int64_t at = segment_disk_offset(disks, seg, sys_root, &disk);
    if (at == -2) return refused(CANNOT_SNAPSHOT, "segment on " + seg.device + " not in its partition table");
    if (at < 0) {
      outside++;
      continue;
    }
    p.pieces.push_back({disk->device_index, at, seg.length, seg.start});
  }
  if (outside == table.size()) return refused(NOT_REPLICATED, "it lies on no replicated disk");
  if (outside > 0)
    return refused(CANNOT_SNAPSHOT, "some of its segments lie on devices that are not replicated");
  return p;
}

placement_t place_device_mapper(const std::vector<disk_info_t*>& disks,
                                const mounted_device_t& dev, const char* sys_root) {
  std::vector<dm_segment_t> table;
  if (read_dm_table(dev.majmin, &table) != 0)
    return refused(CANNOT_SNAPSHOT, "its device-mapper table could not be read");
  if (!dm_table_is_linear(table)) {
    for (const dm_segment_t& seg : table) {
      if (seg.target != "linear")
        return refused(CANNOT_SNAPSHOT, "a device-mapper " + seg.target + " device");
    }
  }
  return place_linear(disks, table, sys_root);
}

}  // namespace

placement_t place_volume(const std::vector<disk_info_t*>& disks, const mounted_device_t& dev,
                         const char* sys_root) {
  if (starts_with(dev.kname, "zram")) return refused(IN_MEMORY, "in memory (zram)");
  if (starts_with(dev.kname, "md")) return refused(CANNOT_SNAPSHOT, "an md array");
  if (dev.fstype == "btrfs") {
    // A snapshot of one member of a multi-device btrfs is not a consistent copy.
    int members = btrfs_device_count(sys_root, dev.majmin);
    if (members > 1)
      return refused(CANNOT_SNAPSHOT, "a btrfs file system on " + std::to_string(members) + " devices");
  }
  if (starts_with(dev.kname, "dm-")) return place_device_mapper(disks, dev, sys_root);
  return place_partition(disks, dev);
}
