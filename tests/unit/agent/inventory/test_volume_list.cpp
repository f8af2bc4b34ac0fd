// The volume list: the lsblk listing parser on captured and hand-written
// text, and query_volumes against fake lsblk and fdisk on PATH that print the
// captured listings.
#include "agent/inventory/volume_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/disk_records.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

const std::string kFixtures = std::string(BF_FIXTURES_DIR) + "/discovery/";

TEST(ParseLsblk, CapturedListing) {
  std::vector<lsblk_mount_t> m = parse_lsblk_listing(read_file(kFixtures + "lsblk.txt"));
  ASSERT_EQ(4u, m.size());  // sdx2, sdx6, sdy1, sdy2, nvme9n1p1 are not mounted
  struct {
    const char* kname;
    const char* disk;
    const char* mountpoint;
    int64_t size;
    int log_sec;
  } want[] = {
      {"sdx1", "sdx", "/mnt/bf/root", 10485760, 512},
      {"sdx5", "sdx", "/mnt/bf/ro", 10485760, 512},
      {"sdy3", "sdy", "/mnt/bf/with space\\x", 104857600, 512},
      {"nvme9n1p2", "nvme9n1", "/mnt/bf/nv", 33554432, 4096},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].kname);
    EXPECT_EQ(want[i].kname, m[i].kname);
    EXPECT_EQ(want[i].disk, m[i].disk);
    EXPECT_EQ(want[i].mountpoint, m[i].mountpoint);
    EXPECT_EQ(want[i].size, m[i].size);
    EXPECT_EQ(want[i].log_sec, m[i].log_sec);
  }
}

TEST(ParseLsblk, EdgeCases) {
  struct {
    const char* name;
    std::string listing;
    std::vector<std::string> kname_disk_mount;  // "kname|disk|mountpoint"
  } cases[] = {
      {"empty output", "", {}},
      {"whole disk mounted", "vda disk / ext4 254:0 274877906944 512\n", {"vda|vda|/"}},
      {"mount before any disk line", "sr9 rom /media iso9660 11:0 100 2048\nsda disk   8:0 10 512\n",
       {"sr9||/media"}},
      {"malformed line dropped alone",
       "sda disk   8:0 10 512\nbroken line\nsda1 part /boot ext4 8:1 5 512\n", {"sda1|sda|/boot"}},
      {"no final newline", "sda disk   8:0 10 512\nsda1 part /x ext4 8:1 5 512", {"sda1|sda|/x"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (auto& m : parse_lsblk_listing(c.listing)) got.push_back(m.kname + "|" + m.disk + "|" + m.mountpoint);
    EXPECT_EQ(c.kname_disk_mount, got);
  }
}

// query_volumes with lsblk and fdisk replaced by scripts that print the
// captured listings and record how fdisk was called.
class QueryVolumes : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    mkdir(bin_.c_str(), 0755);
    log_ = dir_.path() + "/fdisk.log";
    lsblk_text_ = dir_.path() + "/lsblk.txt";
    write_file(lsblk_text_, read_file(kFixtures + "lsblk.txt"));
    write_file(bin_ + "/lsblk", "#!/bin/sh\ncat '" + lsblk_text_ + "'\n", 0755);
    set_fdisk("");
    old_path_ = getenv("PATH");
    setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    disks_ = {make_disk("/dev/nvme9n1", 0), make_disk("/dev/sdx", 1), make_disk("/dev/sdy", 2)};
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    free_all(disks_);
    for (volume_info_t* v : volumes_) free(v);
  }
  // `prelude` runs first, e.g. to refuse --bytes.
  void set_fdisk(const std::string& prelude) {
    write_file(bin_ + "/fdisk",
               "#!/bin/sh\necho \"$*\" >>'" + log_ + "'\n" + prelude +
                   "for a; do dev=$a; done\ncase $dev in\n"
                   "/dev/sdx) cat '" + kFixtures + "fdisk_dos_bytes.txt';;\n"
                   "/dev/sdy) cat '" + kFixtures + "fdisk_gpt_bytes.txt';;\n"
                   "/dev/nvme9n1) cat '" + kFixtures + "fdisk_4k_bytes.txt';;\n"
                   "*) echo \"fdisk: cannot open $dev\" >&2; exit 1;;\nesac\n",
               0755);
  }
  int run(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    int r = query_volumes(disks_, volumes_, (kFixtures + "mountinfo.txt").c_str());
    std::string o = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = o;
    return r;
  }
  std::string fdisk_calls() { return read_file(log_); }

  TempDir dir_;
  std::string bin_, log_, lsblk_text_, old_path_;
  std::vector<disk_info_t*> disks_;
  std::vector<volume_info_t*> volumes_;
};

TEST_F(QueryVolumes, CapturedMachine) {
  std::string out;
  ASSERT_EQ(0, run(&out));
  struct {
    const char* name;
    int device_index;
    int64_t offset;
    int64_t size;
    const char* mountpoint;
  } want[] = {
      {"/dev/sdx1", 1, 1048576, 10485760, "/mnt/bf/root"},
      {"/dev/sdx5", 1, 45056LL * 512, 10485760, "/mnt/bf/ro"},
      {"/dev/sdy3", 2, 107375230976LL, 104857600, "/mnt/bf/with space\\x"},
      {"/dev/nvme9n1p2", 0, 4352LL * 4096, 33554432, "/mnt/bf/nv"},
  };
  ASSERT_EQ(4u, volumes_.size());
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(want[i].name, volumes_[i]->name);
    EXPECT_EQ(want[i].device_index, volumes_[i]->device_index);
    EXPECT_EQ(want[i].offset, volumes_[i]->offset);
    EXPECT_EQ(want[i].size, volumes_[i]->size);
    EXPECT_STREQ(want[i].mountpoint, volumes_[i]->mountpoint);
  }
  EXPECT_NE(std::string::npos,
            out.find("DEBUG: volume [sdx5] on disk [sdx] mounted at [/mnt/bf/ro] size: 10485760 "
                     "offset 23068672 ro:1 device_index:1\n"));
  EXPECT_NE(std::string::npos, out.find("ro:0 device_index:2\n"));
  EXPECT_NE(std::string::npos, out.find("(for volume /dev/sdx1)fdisk --bytes -l /dev/sdx\n"));
}

TEST_F(QueryVolumes, FallsBackToPlainListingWhenBytesRefused) {
  set_fdisk("[ \"$1\" = --bytes ] && { echo 'fdisk: unrecognized option' >&2; exit 1; }\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, run());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(4u, volumes_.size());
  EXPECT_EQ(1048576, volumes_[0]->offset);
  EXPECT_NE(std::string::npos, fdisk_calls().find("--bytes -l /dev/sdx\n-l /dev/sdx\n"));
}

// A volume must never be placed on a disk by guesswork: at offset 0 or on
// disk 0 its blocks would overwrite that disk's image.
TEST_F(QueryVolumes, LeavesOutVolumesItCannotPlace) {
  write_file(lsblk_text_,
             "sdx disk   7:0 67108864 512\n"
             "dm-0 lvm /srv ext4 253:0 1000 512\n"        // not a partition of sdx
             "sdx1 part /mnt/bf/root ext4 259:0 10485760 512\n"
             "nbd0 disk   43:0 1000 512\n"
             "nbd0p1 part /net ext4 43:1 500 512\n");     // disk not replicated
  ASSERT_EQ(0, run());
  ASSERT_EQ(1u, volumes_.size());
  EXPECT_STREQ("/dev/sdx1", volumes_[0]->name);
  EXPECT_EQ(std::string::npos, fdisk_calls().find("nbd0")) << "no listing needed for a skipped disk";
}

TEST_F(QueryVolumes, WholeDiskVolumeNeedsNoFdisk) {
  write_file(lsblk_text_, "sdy disk /data ext4 7:1 128849018880 512\n");
  ASSERT_EQ(0, run());
  ASSERT_EQ(1u, volumes_.size());
  EXPECT_EQ(0, volumes_[0]->offset);
  EXPECT_EQ(2, volumes_[0]->device_index);
  EXPECT_EQ("", fdisk_calls());
}

TEST_F(QueryVolumes, OverlongNamesAreRefusedNotCut) {
  std::string long_mount = "/" + std::string(4095, 'm');
  std::string long_kname(59, 'k');
  write_file(lsblk_text_, "sdx disk   7:0 67108864 512\n"
                          "sdx1 part " + long_mount + " ext4 259:0 10485760 512\n" +
                          long_kname + " part /k ext4 259:1 10 512\n"
                          "sdx5 part /mnt/bf/ro ext4 259:3 10485760 512\n");
  std::string out;
  ASSERT_EQ(0, run(&out));
  ASSERT_EQ(1u, volumes_.size());
  EXPECT_STREQ("/dev/sdx5", volumes_[0]->name);
  EXPECT_NE(std::string::npos, out.find("block path > 64 \n"));
}

TEST_F(QueryVolumes, SwapIsNoVolumeAndStaysWithItsDisk) {
  write_file(lsblk_text_, "sdy disk   7:1 128849018880 512\n"
                          "sdy2 part [SWAP] swap 259:2 1073741824 512\n");
  ASSERT_EQ(0, run());
  EXPECT_TRUE(volumes_.empty());
  EXPECT_EQ("", fdisk_calls());
}

TEST_F(QueryVolumes, EmptyListing) {
  write_file(lsblk_text_, "");
  EXPECT_EQ(0, run());
  EXPECT_TRUE(volumes_.empty());
}

TEST_F(QueryVolumes, LsblkFailureListsNothing) {
  write_file(bin_ + "/lsblk", "#!/bin/sh\necho 'sdx disk   7:0 1 512'\nexit 1\n", 0755);
  EXPECT_EQ(-1, run());
  EXPECT_TRUE(volumes_.empty());
  setenv("PATH", (dir_.path() + "/nowhere").c_str(), 1);  // lsblk cannot be started
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, run());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("No such file"));
  EXPECT_TRUE(volumes_.empty());
}

}  // namespace
