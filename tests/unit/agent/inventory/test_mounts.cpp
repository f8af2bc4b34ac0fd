// The read-only test on the kernel's table of mounts: hand-written mountinfo
// lines, the captured fixtures (ext4; btrfs with its anonymous device
// numbers), and a table longer than one read.
#include "agent/inventory/mounts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

const std::string kFixtures = std::string(BF_FIXTURES_DIR) + "/discovery/";

// A file system can change while it is read unless every mount of it is
// read-only or its superblock is.
TEST(ReadOnlyMount, EveryMountOfTheDevice) {
  // Most cases append this tail. After the lone "-" come the type, the source and the superblock
  // options (rw here), so only the per-mount options decide.
  const std::string sb_rw = " - ext4 /dev/sdx5 rw\n";
  // The device is picked by the major:minor field, 259:3, so a mount of 259:4 does not count. ro
  // must be a whole option, which makes noro writable. A table with no matching mount, or a line
  // without the separator, gives false.
  struct {
    const char* name;
    std::string text;
    bool ro;
  } cases[] = {
      {"one read-only mount", "41 22 259:3 / /mnt/ro ro,relatime shared:2" + sb_rw, true},
      {"one writable mount", "41 22 259:3 / /mnt/rw rw,relatime" + sb_rw, false},
      {"read-only superblock", "41 22 259:3 / /mnt/x rw,relatime - ext4 /dev/sdx5 ro\n", true},
      {"bind mount read-only, original writable",
       "41 22 259:3 / /a ro" + sb_rw + "42 22 259:3 /sub /b rw" + sb_rw, false},
      {"two read-only mounts", "41 22 259:3 / /a ro" + sb_rw + "42 22 259:3 / /b ro" + sb_rw, true},
      {"not mounted", "41 22 259:4 / /a ro" + sb_rw, false},
      {"ro only as part of another option", "41 22 259:3 / /a rw,noro" + sb_rw, false},
      {"no optional fields", "41 22 259:3 / /a ro - ext4 /dev/sdx5 rw\n", true},
      {"short line skipped", "garbage\n41 22 259:3 / /a ro" + sb_rw, true},
      {"line without the separator", "41 22 259:3 / /a ro shared:1\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ro, mountinfo_read_only_everywhere(c.text, "259:3"));
  }
}

TEST(ReadOnlyMount, ReadsTheWholeTableAndUnknownCountsWritable) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += std::to_string(100 + i) + " 22 7:" + std::to_string(i) + " / /filler/" +
            std::to_string(i) + " rw - ext4 /dev/x rw\n";
  ASSERT_GT(text.size(), 8192u);
  text += "900 22 259:3 / /late ro - ext4 /dev/y ro\n";
  std::string file = dir.path() + "/mountinfo";
  write_file(file, text);
  EXPECT_TRUE(read_only_everywhere("259:3", file.c_str()));
  // A missing table answers false, so a table that cannot be read counts as writable.
  EXPECT_FALSE(read_only_everywhere("259:3", (dir.path() + "/missing").c_str()));
}

TEST(ReadOnlyMount, CapturedTable) {
  std::string text = read_file(kFixtures + "mountinfo.txt");
  EXPECT_FALSE(mountinfo_read_only_everywhere(text, "259:0"));  // /mnt/bf/root
  EXPECT_TRUE(mountinfo_read_only_everywhere(text, "259:3"));   // /mnt/bf/ro
  EXPECT_FALSE(mountinfo_read_only_everywhere(text, "259:7"));  // escaped mount point
  EXPECT_FALSE(mountinfo_read_only_everywhere(text, "259:1"));  // not mounted
}

// The device numbers of the captured btrfs table's sources: sdx2 holds the
// read-only file system, sdy1 the writable one also bound read-only.
std::string captured_btrfs_device(const std::string& path) {
  // Maps the source paths in the captured btrfs table to fixed device numbers; any other path
  // gives an empty string.
  if (path == "/dev/sdx2") return "259:1";
  if (path == "/dev/sdy1") return "259:5";
  if (path == "/dev/with space") return "259:9";
  return std::string();
}

TEST(ReadOnlyMount, BtrfsIsMatchedByItsSourceDevice) {
  std::string text = read_file(kFixtures + "mountinfo_btrfs.txt");
  // The third argument resolves each mount's source path to a device number, so 259:1 matches
  // mounts whose own number is an anonymous 0:N.
  EXPECT_TRUE(mountinfo_read_only_everywhere(text, "259:1", captured_btrfs_device));
  EXPECT_FALSE(mountinfo_read_only_everywhere(text, "259:5", captured_btrfs_device))
      << "one of its two mounts is writable";
  EXPECT_FALSE(mountinfo_read_only_everywhere(text, "259:6", captured_btrfs_device)) << "not mounted";
  EXPECT_TRUE(mountinfo_read_only_everywhere(text, "0:41", captured_btrfs_device))
      << "the number itself still matches";
  // The \040 in the source is decoded to a space before lookup, so the lookup receives "/dev/with
  // space".
  EXPECT_TRUE(mountinfo_read_only_everywhere("70 47 0:50 / /x ro - btrfs /dev/with\\040space ro\n",
                                             "259:9", captured_btrfs_device))
      << "escaped source";
  EXPECT_FALSE(mountinfo_read_only_everywhere("70 47 0:50 / /x ro - tmpfs tmpfs ro\n", "259:1",
                                              [](const std::string&) { return std::string("259:1"); }))
      << "a source that is no path is never looked up";
}

TEST(ReadOnlyMount, BlockDeviceNumberOfAPath) {
  EXPECT_EQ("", block_device_number("/dev/null")) << "a character device";
  EXPECT_EQ("", block_device_number("/nonexistent/dev"));
  TempDir dir;
  std::string node = dir.path() + "/blk";
  // Without the privilege to create a block node the test skips. makedev(259, 77) is reported as
  // major:minor, "259:77".
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(259, 77)) != 0) GTEST_SKIP() << "mknod needs root";
  EXPECT_EQ("259:77", block_device_number(node));
  std::string link = dir.path() + "/link";
  ASSERT_EQ(0, symlink(node.c_str(), link.c_str()));
  EXPECT_EQ("259:77", block_device_number(link)) << "links are followed";
}

}  // namespace
