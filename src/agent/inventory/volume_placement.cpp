#include "agent/inventory/volume_placement.h"

#include <string.h>

#include "agent/inventory/disk_list.h"
#include "agent/inventory/dm_table.h"
#include "agent/inventory/fdisk_offsets.h"
#include "agent/inventory/sysfs_devices.h"
#include "agent/support/text.h"

namespace {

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

// Whether anything beneath a device (`majmin`) is a replicated disk.
enum stack_reach_t {
  REACHES_REPLICATED,  // some of its bytes lie on a replicated disk
  REACHES_NOTHING,     // the whole stack was read and no replicated disk is in it
  REACH_UNKNOWN,       // no replicated disk found, but part of the stack could not be read
};

stack_reach_t stack_reach(const std::vector<disk_info_t*>& disks, const char* sys_root,
                          const std::string& majmin) {
  device_stack_t stack = devices_beneath(sys_root, majmin);
  for (const std::string& name : stack.devices) {
    if (find_disk(disks, "/dev/" + name) != nullptr) return REACHES_REPLICATED;
  }
  return stack.complete ? REACHES_NOTHING : REACH_UNKNOWN;
}

std::string stacked_why(const std::string& device) {
  return "it lies on /dev/" + device + ", which is stacked on replicated disks";
}

// The disk a device belongs to, by its number; lsblk's listing order is no
// guide (a loop or optical device is listed after the last disk without lying
// on it). lsblk's disk is kept only when sysfs does not know the number: the
// partition table check below still refuses a volume that is not on it.
std::string parent_disk(const mounted_device_t& dev, const char* sys_root) {
  block_device_t found;
  if (block_device_by_number(sys_root, dev.majmin, &found) == 0) return found.disk;
  return dev.disk;
}

// A partition or a file system on a whole disk: one piece, at the
// partition's start in the disk's own partition table.
placement_t place_partition(const std::vector<disk_info_t*>& disks, const mounted_device_t& dev,
                            const char* sys_root) {
  std::string disk_name = parent_disk(dev, sys_root);
  std::string disk_path = "/dev/" + disk_name;
  const disk_info_t* disk = find_disk(disks, disk_path);
  if (disk == nullptr) {
    // A device built on replicated disks (bcache, say) changes them while it is read.
    if (stack_reach(disks, sys_root, dev.majmin) == REACHES_REPLICATED)
      return refused(CANNOT_SNAPSHOT, stacked_why(disk_name));
    return refused(NOT_REPLICATED, "its disk [" + disk_path + "] is not replicated");
  }
  std::string volume_path = "/dev/" + dev.kname;
  int64_t offset = get_volume_offset_on_disk(volume_path.c_str(), disk_path.c_str(), dev.log_sec);
  if (offset < 0) return refused(CANNOT_SNAPSHOT, "not a partition of " + disk_path);
  placement_t p;
  p.kind = PLACED;
  p.pieces.push_back({disk->device_index, offset, dev.size, 0});
  return p;
}

constexpr int64_t kSegmentOutside = -1;    // on no replicated disk
constexpr int64_t kSegmentNotInTable = -2; // on a partition missing from its disk's table
constexpr int64_t kSegmentStacked = -3;    // on a device stacked on replicated disks

// Where a linear segment starts on a replicated disk: the disk itself, or a
// partition of it (its start from the disk's partition table); else one of
// the kSegment codes. `below` receives the segment's device.
int64_t segment_disk_offset(const std::vector<disk_info_t*>& disks, const dm_segment_t& seg,
                            const char* sys_root, const disk_info_t** disk, block_device_t* below) {
  if (block_device_by_number(sys_root, seg.device, below) != 0) return kSegmentOutside;
  *disk = find_disk(disks, "/dev/" + below->disk);
  if (*disk == nullptr) {
    // dm-crypt or md beneath the volume: its bytes reach the disk transformed
    // or spread, never as a piece the snapshot could be copied onto.
    if (stack_reach(disks, sys_root, seg.device) == REACHES_REPLICATED) return kSegmentStacked;
    return kSegmentOutside;
  }
  if (!below->partition) return seg.device_offset;
  int64_t start = get_volume_offset_on_disk(("/dev/" + below->name).c_str(), (*disk)->name);
  if (start < 0) return kSegmentNotInTable;
  return start + seg.device_offset;
}

placement_t place_linear(const std::vector<disk_info_t*>& disks,
                         const std::vector<dm_segment_t>& table, const char* sys_root) {
  placement_t p;
  p.kind = PLACED;
  size_t outside = 0;
  for (const dm_segment_t& seg : table) {
    const disk_info_t* disk = nullptr;
    block_device_t below;
    int64_t at = segment_disk_offset(disks, seg, sys_root, &disk, &below);
    if (at == kSegmentNotInTable)
      return refused(CANNOT_SNAPSHOT, "segment on " + seg.device + " not in its partition table");
    if (at == kSegmentStacked) return refused(CANNOT_SNAPSHOT, stacked_why(below.disk));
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
  if (stack_reach(disks, sys_root, dev.majmin) == REACHES_NOTHING)
    return refused(NOT_REPLICATED, "it lies on no replicated disk");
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

// md arrays keep no volume as one piece of a disk; reading one live is only
// harmless when none of its members is replicated. Members that cannot be
// read count as replicated.
placement_t place_md(const std::vector<disk_info_t*>& disks, const mounted_device_t& dev,
                     const char* sys_root) {
  if (stack_reach(disks, sys_root, dev.majmin) == REACHES_NOTHING)
    return refused(NOT_REPLICATED, "it lies on no replicated disk");
  return refused(CANNOT_SNAPSHOT, "an md array");
}

// A snapshot of one device of a multi-device btrfs is not a consistent copy;
// only when none of its devices reaches a replicated disk is nothing read live.
placement_t place_btrfs_members(const std::vector<disk_info_t*>& disks,
                                const std::vector<std::string>& members, const char* sys_root) {
  bool all_elsewhere = true;
  for (const std::string& member : members) {
    if (stack_reach(disks, sys_root, member) != REACHES_NOTHING) all_elsewhere = false;
  }
  if (all_elsewhere) return refused(NOT_REPLICATED, "it lies on no replicated disk");
  return refused(CANNOT_SNAPSHOT, "a btrfs file system on " + std::to_string(members.size()) + " devices");
}

}  // namespace

placement_t place_volume(const std::vector<disk_info_t*>& disks, const mounted_device_t& dev,
                         const char* sys_root) {
  if (starts_with(dev.kname, "zram")) return refused(IN_MEMORY, "in memory (zram)");
  if (dev.fstype == "btrfs") {
    std::vector<std::string> members = btrfs_member_numbers(sys_root, dev.majmin);
    if (members.size() > 1) return place_btrfs_members(disks, members, sys_root);
  }
  if (starts_with(dev.kname, "md")) return place_md(disks, dev, sys_root);
  if (starts_with(dev.kname, "dm-")) return place_device_mapper(disks, dev, sys_root);
  return place_partition(disks, dev, sys_root);
}
