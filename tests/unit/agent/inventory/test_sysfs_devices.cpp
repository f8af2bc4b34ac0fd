// Block devices by number through a sysfs tree the test builds: disks,
// partitions, unknown numbers, btrfs file systems with their members, and
// the devices stacked devices are built on.
#include "agent/inventory/sysfs_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/fake_sysfs.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

class SysfsDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ + "/block/sdx/sdx2");
    fs::create_directories(root_ + "/dev/block");
    write_file(root_ + "/block/sdx/sdx2/partition", "2\n");
    // The links point as the kernel's do: relative, into the device's directory.
    link("../../block/sdx", "8:16");
    link("../../block/sdx/sdx2", "259:1");
    link("../../devices/virtual/block/nvme9n1/nvme9n1p1", "259:5");
    fs::create_directories(root_ + "/devices/virtual/block/nvme9n1/nvme9n1p1");
    write_file(root_ + "/devices/virtual/block/nvme9n1/nvme9n1p1/partition", "1\n");
  }
  void link(const std::string& target, const std::string& majmin) {
    ASSERT_EQ(0, symlink(target.c_str(), (root_ + "/dev/block/" + majmin).c_str()));
  }
  void btrfs(const std::string& uuid, const std::vector<std::string>& members) {
    for (size_t i = 0; i < members.size(); i++) {
      std::string d = root_ + "/fs/btrfs/" + uuid + "/devices/dev" + std::to_string(i);
      fs::create_directories(d);
      write_file(d + "/dev", members[i] + "\n");
    }
  }
  TempDir tmp_;
  std::string root_;
};

TEST_F(SysfsDevices, DiskAndPartitionsByNumber) {
  block_device_t d;
  ASSERT_EQ(0, block_device_by_number(root_.c_str(), "8:16", &d));
  EXPECT_EQ("sdx", d.name);
  EXPECT_EQ("sdx", d.disk);
  EXPECT_FALSE(d.partition);
  ASSERT_EQ(0, block_device_by_number(root_.c_str(), "259:1", &d));
  EXPECT_EQ("sdx2", d.name);
  EXPECT_EQ("sdx", d.disk);
  EXPECT_TRUE(d.partition);
  ASSERT_EQ(0, block_device_by_number(root_.c_str(), "259:5", &d));
  EXPECT_EQ("nvme9n1p1", d.name);
  EXPECT_EQ("nvme9n1", d.disk);
  EXPECT_EQ(-1, block_device_by_number(root_.c_str(), "7:3", &d));
}

TEST_F(SysfsDevices, BtrfsDeviceCount) {
  btrfs("1111", {"259:1"});
  btrfs("2222", {"259:5", "8:33", "8:49"});
  EXPECT_EQ(1u, btrfs_member_numbers(root_.c_str(), "259:1").size());
  EXPECT_EQ(3u, btrfs_member_numbers(root_.c_str(), "8:33").size());
  EXPECT_EQ(0u, btrfs_member_numbers(root_.c_str(), "8:16").size());
  EXPECT_EQ(0u, btrfs_member_numbers((root_ + "/none").c_str(), "259:1").size());
  std::vector<std::string> members = btrfs_member_numbers(root_.c_str(), "8:49");
  std::sort(members.begin(), members.end());
  EXPECT_EQ((std::vector<std::string>{"259:5", "8:33", "8:49"}), members);
}

// Stacks as servers have them: LVM on dm-crypt on md on partitions of two
// disks; a partition of an md array; devices whose members cannot be read.
class DevicesBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.add_links(
        "8:0 ../../block/sda\n8:2 ../../block/sda/sda2\n8:16 ../../block/sdb\n"
        "8:17 ../../block/sdb/sdb1\n9:0 ../../block/md0\n259:0 ../../block/md0/md0p1\n"
        "253:0 ../../block/dm-0\n253:1 ../../block/dm-1\n43:0 ../../block/nbd0\n"
        "253:2 ../../block/dm-2\n253:3 ../../block/dm-3\n253:4 ../../block/dm-4\n"
        "9:5 ../../devices/virtual/block/md5\n");
    sys_.add_slave("md0", "sda/sda2");  // md0: RAID 1 of sda2 and sdb1
    sys_.add_slave("md0", "sdb/sdb1");
    sys_.add_slave("dm-1", "md0");      // dm-1: dm-crypt on md0
    sys_.add_slave("dm-0", "dm-1");     // dm-0: a logical volume on dm-1
    sys_.add_slave("dm-2", "nbd0");     // dm-2: on a disk with no members
    sys_.add_slave("dm-3", "dm-4");     // dm-3 and dm-4 on each other: a broken tree
    sys_.add_slave("dm-4", "dm-3");
    fs::remove(sys_.root() + "/devices/virtual/block/md5/slaves");  // members unreadable
  }
  TempDir tmp_;
  FakeSysfs sys_{tmp_.path()};
};

TEST_F(DevicesBeneath, FollowsSlavesDownToTheDisks) {
  struct {
    const char* name;
    const char* majmin;
    std::vector<std::string> devices;
    bool complete;
  } cases[] = {
      {"a disk", "8:0", {"sda"}, true},
      {"a partition counts as its disk", "8:2", {"sda"}, true},
      {"md over partitions of two disks", "9:0", {"md0", "sda", "sdb"}, true},
      {"a partition of an md array", "259:0", {"md0", "sda", "sdb"}, true},
      {"LVM on dm-crypt on md", "253:0", {"dm-0", "dm-1", "md0", "sda", "sdb"}, true},
      {"on a disk that is not a member of anything", "253:2", {"dm-2", "nbd0"}, true},
      {"a loop in the tree ends", "253:3", {"dm-3", "dm-4"}, true},
      {"members cannot be read", "9:5", {"md5"}, false},
      {"unknown number", "7:77", {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_stack_t got = devices_beneath(sys_.root().c_str(), c.majmin);
    std::sort(got.devices.begin() + (got.devices.empty() ? 0 : 1), got.devices.end());
    EXPECT_EQ(c.devices, got.devices);
    EXPECT_EQ(c.complete, got.complete);
  }
}

// A chain deeper than any real stack is not followed to its end, and says so.
TEST_F(DevicesBeneath, ChainTooDeepIsIncomplete) {
  const int kLength = 40;
  for (int i = 0; i < kLength; i++) sys_.add("252:" + std::to_string(i), "../../block/c" + std::to_string(i));
  for (int i = 0; i + 1 < kLength; i++) sys_.add_slave("c" + std::to_string(i), "c" + std::to_string(i + 1));
  device_stack_t got = devices_beneath(sys_.root().c_str(), "252:0");
  EXPECT_FALSE(got.complete);
  EXPECT_LT(got.devices.size(), static_cast<size_t>(kLength));
  EXPECT_TRUE(devices_beneath(sys_.root().c_str(), "252:30").complete) << "the last ten are followed";
}

}  // namespace
