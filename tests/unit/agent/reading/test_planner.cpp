/*
 * Tests plan_disk, which turns one disk and a list of volumes into ranges that run in order from
 * offset 0. Each range either belongs to a volume or is a gap with a null volume. The trailing gap
 * after the last volume is included only when the tail flag is set. Volumes on other disks are
 * left out, and the volumes that remain come back in offset order in `sorted`. The helpers below
 * build disk and volume records and compare a plan with its expected ranges one at a time.
 */
#include "agent/reading/planner.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

// Every size in these tests is a whole number of these 1024*1024-byte units, so the expected
// starts and lengths can be written exactly.
constexpr int64_t MiB = 1048576;

// The name letter follows the index, so index 0 gives "/dev/sda" and index 1 gives "/dev/sdb". The
// record is zero-initialised first, so any field not set here is zero.
disk_info_t make_disk(int index, int64_t size) {
  disk_info_t d{};
  snprintf(d.name, sizeof d.name, "/dev/sd%c", 'a' + index);
  d.device_index = index;
  d.size = size;
  return d;
}

// `disk` is the device_index that the planner matches against the disk's own index. The name is
// copied with snprintf, so a long name is cut to fit the field.
volume_info_t make_volume(const char* name, int disk, int64_t offset, int64_t size) {
  volume_info_t v{};
  snprintf(v.name, sizeof v.name, "%s", name);
  v.device_index = disk;
  v.offset = offset;
  v.size = size;
  return v;
}

// A null `volume` stands for a gap range that no volume covers.
struct expected_range_t {
  int64_t start;
  const volume_info_t* volume;
  int64_t length;
};

void expect_plan(const std::vector<expected_range_t>& want, const disk_plan_t& got) {
  // Asserting on the count first means the loop below never indexes past the end of got.ranges.
  ASSERT_EQ(want.size(), got.ranges.size());
  for (size_t i = 0; i < want.size(); i++) {
    // Tags each failure with its range index, so a mismatch shows which range differs.
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].start, got.ranges[i].start);
    EXPECT_EQ(want[i].volume, got.ranges[i].volume);
    EXPECT_EQ(want[i].length, got.ranges[i].length);
  }
}

}  // namespace

// Volume `other` is on disk 1 and is dropped. `a` covers 1..21 MiB and `b` covers 30..90 MiB,
// which leaves gaps at 0..1 and 21..30 and a tail at 90..100 (10 MiB).
TEST(Planner, TwoVolumesListedOutOfOrder) {
  disk_info_t disk = make_disk(0, 100 * MiB);
  volume_info_t b = make_volume("/dev/sda2", 0, 30 * MiB, 60 * MiB);
  volume_info_t a = make_volume("/dev/sda1", 0, 1 * MiB, 20 * MiB);
  volume_info_t other = make_volume("/dev/sdb1", 1, 0, 5 * MiB);
  std::vector<volume_info_t*> inventory = {&b, &other, &a};

  disk_plan_t with_tail = plan_disk(&disk, inventory, true);
  expect_plan({{0, nullptr, 1 * MiB},
               {1 * MiB, &a, 20 * MiB},
               {21 * MiB, nullptr, 9 * MiB},
               {30 * MiB, &b, 60 * MiB},
               {90 * MiB, nullptr, 10 * MiB}},
              with_tail);
  // Only the two disk-0 volumes are kept in `sorted`, and `a` comes first because its offset is
  // lower, even though it is listed last.
  ASSERT_EQ(2u, with_tail.sorted.size());
  EXPECT_EQ(&a, with_tail.sorted[0]);
  EXPECT_TRUE(with_tail.has_tail_step);
  EXPECT_EQ(10 * MiB, with_tail.tail_length);

  // With the tail off, the ranges are the same except that the 90..100 MiB gap is dropped.
  disk_plan_t no_tail = plan_disk(&disk, inventory, false);
  expect_plan({{0, nullptr, 1 * MiB},
               {1 * MiB, &a, 20 * MiB},
               {21 * MiB, nullptr, 9 * MiB},
               {30 * MiB, &b, 60 * MiB}},
              no_tail);
  EXPECT_TRUE(no_tail.has_tail_step);  // the tail length is still logged
}

TEST(Planner, TableOfDiskShapes) {
  volume_info_t at_zero = make_volume("/dev/sda1", 0, 0, 40 * MiB);
  volume_info_t to_end = make_volume("/dev/sda2", 0, 50 * MiB, 50 * MiB);
  struct {
    const char* name;
    int64_t disk_size;
    std::vector<volume_info_t*> volumes;
    bool tail;
    std::vector<expected_range_t> want;
    bool tail_step;
  } cases[] = {
      {"no volumes, tail on", 64 * MiB, {}, true, {{0, nullptr, 64 * MiB}}, true},
      {"no volumes, tail off", 64 * MiB, {}, false, {}, true},
      {"size 0, tail on", 0, {}, true, {{0, nullptr, 0}}, true},
      {"volume at offset 0 has no leading range", 100 * MiB, {&at_zero}, false,
       {{0, &at_zero, 40 * MiB}}, true},
      {"last volume ends at the disk's end: no tail step", 100 * MiB, {&to_end, &at_zero}, true,
       {{0, &at_zero, 40 * MiB}, {40 * MiB, nullptr, 10 * MiB}, {50 * MiB, &to_end, 50 * MiB}},
       false},
  };
  // Each case plans a fresh disk 0 of the case's size. The "size 0, tail on" case shows that a
  // zero-length tail range is still emitted. The to_end case ends at exactly 100 MiB, so
  // has_tail_step is false.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk_info_t disk = make_disk(0, c.disk_size);
    disk_plan_t plan = plan_disk(&disk, c.volumes, c.tail);
    expect_plan(c.want, plan);
    EXPECT_EQ(c.tail_step, plan.has_tail_step);
  }
}

// Every byte of a disk with non-overlapping volumes is planned exactly once.
TEST(Planner, CoversDiskExactlyOnce) {
  // The layout is v1 at 3..103, a gap from 103 to 200, v2 at 200..201, v3 at 201..701 right
  // against v2, and a tail from 701 to 1000 MiB.
  disk_info_t disk = make_disk(0, 1000 * MiB);
  volume_info_t v1 = make_volume("/dev/sda1", 0, 3 * MiB, 100 * MiB);
  volume_info_t v2 = make_volume("/dev/sda2", 0, 200 * MiB, 1 * MiB);
  volume_info_t v3 = make_volume("/dev/sda3", 0, 201 * MiB, 500 * MiB);
  disk_plan_t plan = plan_disk(&disk, {&v3, &v1, &v2}, true);
  // Each range must start where the previous one ended, and the last one must end at disk.size, so
  // there are no holes and no overlaps.
  int64_t pos = 0;
  for (const plan_range_t& r : plan.ranges) {
    EXPECT_EQ(pos, r.start);
    pos = r.start + r.length;
  }
  EXPECT_EQ(disk.size, pos);
}
