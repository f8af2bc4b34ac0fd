// The read-only test on the kernel's mount table: captured /proc/mounts text
// and hand-written lines, written to a file the test owns.
#include "agent/inventory/mounts.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

const std::string kFixtures = std::string(BF_FIXTURES_DIR) + "/discovery/";

TEST(ReadOnlyMount, MountsText) {
  std::string mounts = read_file(kFixtures + "proc_mounts.txt");
  std::string twice = "/dev/a /srv ext4 ro 0 0\n/dev/b /srv ext4 rw,relatime 0 0\n";
  struct {
    const char* name;
    const std::string& text;
    const char* path;
    bool ro;
  } cases[] = {
      {"read-write", mounts, "/mnt/bf/root", false},
      {"read-only", mounts, "/mnt/bf/ro", true},
      {"escaped mount point", mounts, "/mnt/bf/with space\\x", false},
      {"not mounted", mounts, "/mnt/bf", true},
      {"empty path", mounts, "", true},
      {"ro and rw entries", twice, "/srv", false},
      {"rw only as part of another option", "/dev/a /x ext4 ro,norw,errors=remount-rw 0 0\n", "/x", true},
      {"short line skipped", "garbage\n/dev/a /x ext4 rw 0 0\n", "/x", false},
  };
  TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.path() + "/mounts";
    write_file(file, c.text);
    EXPECT_EQ(c.ro, check_is_ro_mount(c.path, file.c_str()));
  }
}

TEST(ReadOnlyMount, ReadsPastFirstPageAndFailsSafe) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "/dev/x" + std::to_string(i) + " /filler/" + std::to_string(i) + " ext4 ro 0 0\n";
  ASSERT_GT(text.size(), 8192u);
  text += "/dev/y /late ext4 rw 0 0\n";
  std::string file = dir.path() + "/mounts";
  write_file(file, text);
  EXPECT_FALSE(check_is_ro_mount("/late", file.c_str()));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check_is_ro_mount("/late", (dir.path() + "/missing").c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("open mounts error"));
}

}  // namespace
