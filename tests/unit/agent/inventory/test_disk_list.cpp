// The disk list: /sys/block entries of our making (made-up devices that cannot
// be opened, so sizes come from their sysfs files), and the lookups on a list.
#include "agent/inventory/disk_list.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/disk_records.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

// Checks, for each entry, that device_index equals its position in the sorted list and that none
// is marked offline; a list whose indexes were given before sorting fails the caller here.
std::vector<std::string> names_of(const std::vector<disk_info_t*>& disks) {
  std::vector<std::string> names;
  for (size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i), disks[i]->device_index);
    EXPECT_FALSE(disks[i]->is_offline);
    names.push_back(disks[i]->name);
  }
  return names;
}

// The expected names carry the "/dev/" prefix and are in plain byte order, so "nvme10n1" precedes
// "nvme1n1" ('0' sorts before 'n') and "sdaa" precedes "sdb"; names that merely contain a skipped
// word, such as "xloopy" or "nbd12", are dropped too.
TEST(QueryDisks, FiltersAndSortsBytewise) {
  struct {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> disks;
  } cases[] = {
      {"skip list", {"sda", "loop0", "loop1", "sr0", "nvme0n1", "nbd0"},
       {"/dev/nvme0n1", "/dev/sda"}},
      // Their bytes live on member disks (or in memory): never disks of their own.
      {"stacked devices", {"sda", "dm-0", "dm-12", "md127", "md0", "zram0", "mmcblk0", "xvda"},
       {"/dev/mmcblk0", "/dev/sda", "/dev/xvda"}},
      {"byte order", {"sdb", "sdaa", "nvme1n1", "nvme10n1"},
       {"/dev/nvme10n1", "/dev/nvme1n1", "/dev/sdaa", "/dev/sdb"}},
      {"substring skips", {"xloopy", "datto3", "elastio-snap0", "nbd12", "sdc"}, {"/dev/sdc"}},
      {"empty directory", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so entries made for one case never show up in the next.
    TempDir sys;
    for (auto& e : c.entries) mkdir((sys.path() + "/" + e).c_str(), 0755);
    std::vector<disk_info_t*> disks;
    testing::internal::CaptureStdout();  // "open error" for the made-up devices
    EXPECT_EQ(0, query_disks(disks, sys.path().c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.disks, names_of(disks));
    // No entry has a size file and none can be opened, so every size is -1.
    for (disk_info_t* d : disks) EXPECT_EQ(-1, d->size) << d->name;
    free_all(disks);
  }
}

// The made-up devices cannot be opened: sizes come from the sysfs entries.
TEST(QueryDisks, SizeFromSysfsWhenTheDeviceIsClosedToUs) {
  // Sizes are in 512-byte sectors: 20971520 sectors is 10737418240 bytes (10 GiB) and 3145728 is
  // 1610612736 bytes (1.5 GiB); an unparsable size file leaves -1.
  TempDir sys;
  for (auto e : {"sda", "sdb", "sdc"}) mkdir((sys.path() + "/" + e).c_str(), 0755);
  write_file(sys.path() + "/sda/size", "20971520\n");
  write_file(sys.path() + "/sdb/size", "3145728\n");
  write_file(sys.path() + "/sdc/size", "garbage\n");
  std::vector<disk_info_t*> disks;
  testing::internal::CaptureStdout();
  query_disks(disks, sys.path().c_str());
  // Each device that cannot be opened prints one "open error: -1" line on stdout, three here.
  EXPECT_EQ("open error: -1\nopen error: -1\nopen error: -1\n", testing::internal::GetCapturedStdout());
  ASSERT_EQ(3u, disks.size());
  EXPECT_EQ(10737418240LL, disks[0]->size);
  EXPECT_EQ(1610612736LL, disks[1]->size);
  EXPECT_EQ(-1, disks[2]->size);
  // Whole GiB are truncated, so 1.5 GiB gives 1, and a size of -1 gives 0.
  EXPECT_EQ((std::vector<int>{10, 1, 0}), disk_sizes_in_gib(disks));
  free_all(disks);
}

// A missing sysfs directory returns 1, writes its reason to stderr and adds no disk.
TEST(QueryDisks, MissingDirectoryReturnsOne) {
  std::vector<disk_info_t*> disks;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, query_disks(disks, "/nonexistent/sys/block"));
  EXPECT_NE("", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(disks.empty());
}

// "/dev/" + 58 characters fills 63 bytes and keeps the terminator; one more
// would leave the name unterminated.
TEST(QueryDisksDeathTest, PathThatDoesNotFitTheNameAborts) {
  // "/dev/" is 5 bytes, so a 58-character entry makes a 63-character name, which just fits.
  TempDir ok, too_long;
  mkdir((ok.path() + "/" + std::string(58, 'a')).c_str(), 0755);
  mkdir((too_long.path() + "/" + std::string(59, 'a')).c_str(), 0755);
  std::vector<disk_info_t*> disks;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, query_disks(disks, ok.path().c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, disks.size());
  EXPECT_EQ(63u, strlen(disks[0]->name));
  free_all(disks);
  // The child points stdout at stderr so the abort message, printed on stdout, reaches the stream
  // EXPECT_DEATH matches against.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        query_disks(disks, too_long.path().c_str());
      },
      "block path > 64");
}

TEST(DiskList, IndexLookupAndGiBSizes) {
  std::vector<disk_info_t*> disks = {make_disk("/dev/sda", 0, 10737418240LL),
                                     make_disk("/dev/sdb", 1, 1610612736LL),
                                     make_disk("/dev/sdc", 2, -1)};
  EXPECT_EQ((std::vector<int>{10, 1, 0}), disk_sizes_in_gib(disks));
  // A path that is not in the list maps to index 0, the first disk.
  EXPECT_EQ(1, device_path_to_index(disks, "/dev/sdb"));
  EXPECT_EQ(0, device_path_to_index(disks, "/dev/nbd0"));
  // diskcmp is a strict ordering: false for a disk compared with itself.
  EXPECT_TRUE(diskcmp(disks[0], disks[1]));
  EXPECT_FALSE(diskcmp(disks[1], disks[0]));
  EXPECT_FALSE(diskcmp(disks[0], disks[0]));
  free_all(disks);
}

TEST(GetDiskSize, FailuresGiveMinusOne) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, get_disk_size("/nonexistent/disk"));
  // The file opens but is not a block device, so the size ioctl fails instead of the open.
  EXPECT_EQ(-1, get_disk_size("/proc/self/exe"));  // not a block device
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("open error: -1\nioctl error \n", out);
}

TEST(DiskList, NoMediumMeansOffline) {
  struct {
    const char* name;
    int open_errno;
    int64_t size;
    bool offline;
  } cases[] = {
      {"empty card reader", ENOMEDIUM, -1, true},
      {"device without a driver behind it", ENXIO, -1, true},
      {"opened, size 0", 0, 0, true},
      {"refused by policy", EACCES, 1 << 20, false},
      {"no such node", ENOENT, -1, false},
      {"an ordinary disk", 0, 1 << 30, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only no medium, no driver, or a device that opens with size 0 count as offline; a refused or
    // missing node does not.
    EXPECT_EQ(c.offline, disk_has_no_medium(c.open_errno, c.size));
  }
}

}  // namespace
