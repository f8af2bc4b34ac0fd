// Block devices by number through a sysfs tree the test builds: disks,
// partitions, unknown numbers, and btrfs file systems with their members.
#include "agent/inventory/sysfs_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
  EXPECT_EQ(1, btrfs_device_count(root_.c_str(), "259:1"));
  EXPECT_EQ(3, btrfs_device_count(root_.c_str(), "8:33"));
  EXPECT_EQ(0, btrfs_device_count(root_.c_str(), "8:16"));
  EXPECT_EQ(0, btrfs_device_count((root_ + "/none").c_str(), "259:1"));
}

}  // namespace
