// Device-mapper tables as dmsetup prints them: linear segments become byte
// ranges on their devices; anything else is named, never guessed.
#include "agent/inventory/dm_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/log_env.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

TEST(DmTable, LinearSegmentsInBytes) {
  std::vector<dm_segment_t> t;
  // Sector numbers become bytes at 512 each: start 2048 gives 1048576, length 1024 gives 524288,
  // and device offset 4096 gives 2097152.
  ASSERT_TRUE(parse_dm_table("0 2048 linear 259:1 4096\n2048 1024 linear 8:17 2048\n", &t));
  ASSERT_EQ(2u, t.size());
  EXPECT_EQ(0, t[0].start);
  EXPECT_EQ(1048576, t[0].length);
  EXPECT_EQ("259:1", t[0].device);
  EXPECT_EQ(2097152, t[0].device_offset);
  EXPECT_EQ(1048576, t[1].start);
  EXPECT_EQ(524288, t[1].length);
  EXPECT_EQ("8:17", t[1].device);
  EXPECT_EQ(1048576, t[1].device_offset);
  EXPECT_TRUE(dm_table_is_linear(t));
}

// A non-linear target keeps its name with an empty device, and one such segment makes the whole
// table non-linear.
TEST(DmTable, OtherTargetsAreKeptByName) {
  std::vector<dm_segment_t> t;
  ASSERT_TRUE(parse_dm_table("0 4096 striped 2 128 8:1 0 8:17 0\n", &t));
  EXPECT_EQ("striped", t[0].target);
  EXPECT_EQ("", t[0].device);
  EXPECT_FALSE(dm_table_is_linear(t));
  ASSERT_TRUE(parse_dm_table("0 2048 linear 8:1 0\n2048 2048 crypt aes-xts 0 0 8:2 0\n", &t));
  EXPECT_FALSE(dm_table_is_linear(t));
}

// A table counts only when its segments are linear where they claim to be, start at 0, have
// nonzero length and follow each other without gap or overlap; 18014398509481984 sectors is 2^54,
// which times 512 exceeds the largest int64.
TEST(DmTable, RefusedTables) {
  static const struct {
    const char* name;
    const char* text;
  } kCases[] = {
      {"empty", ""},
      {"blank lines only", "\n  \n"},
      {"not numbers", "a b linear 8:1 0\n"},
      {"zero length", "0 0 linear 8:1 0\n"},
      {"gap between segments", "0 2048 linear 8:1 0\n4096 2048 linear 8:1 8192\n"},
      {"does not start at 0", "2048 2048 linear 8:1 0\n"},
      {"overlapping segments", "0 2048 linear 8:1 0\n1024 2048 linear 8:1 8192\n"},
      {"linear without offset", "0 2048 linear 8:1\n"},
      {"linear with a path instead of a number", "0 2048 linear /dev/sda1 0\n"},
      {"linear with trailing words", "0 2048 linear 8:1 0 extra\n"},
      {"negative offset", "0 2048 linear 8:1 -8\n"},
      {"sector count overflows bytes", "0 18014398509481984 linear 8:1 0\n"},
      {"an error message", "Device does not exist.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The output starts with one segment so each case also proves a refusal empties it.
    std::vector<dm_segment_t> t = {dm_segment_t{}};
    EXPECT_FALSE(parse_dm_table(c.text, &t));
    EXPECT_TRUE(t.empty());
  }
}

// dmsetup replaced by a script on PATH that prints the table of 253:0 only.
TEST(DmTable, ReadsTheTableOfADeviceByNumber) {
  TempDir dir;
  // The script accepts only "table -j 253 -m 0", so the device number "253:0" must be split into
  // major and minor arguments.
  write_file(dir.path() + "/dmsetup",
             "#!/bin/sh\n"
             "[ \"$1 $2 $3 $4 $5\" = \"table -j 253 -m 0\" ] || { echo \"No such device\" >&2; exit 1; }\n"
             "echo '0 2048 linear 259:1 2048'\n",
             0755);
  std::string old_path = getenv("PATH");
  // Prepending the directory makes the script win over any real dmsetup on PATH.
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  std::vector<dm_segment_t> t;
  EXPECT_EQ(0, read_dm_table("253:0", &t));
  EXPECT_EQ(1u, t.size());
  size_t mark = log_mark();
  EXPECT_EQ(-1, read_dm_table("253:1", &t));
  EXPECT_TRUE(t.empty());
  // A failed run empties the table and logs the device with its exit status.
  EXPECT_NE(std::string::npos, log_since(mark).find("dmsetup table of 253:1: exit status 1"));
  // With no dmsetup to be found at all, the read also returns -1.
  setenv("PATH", (dir.path() + "/none").c_str(), 1);
  EXPECT_EQ(-1, read_dm_table("253:0", &t));
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
