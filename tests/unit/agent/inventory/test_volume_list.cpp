// The volume list: the lsblk listing parser on captured and hand-written
// text, and query_volumes against fake lsblk and fdisk on PATH that print the
// captured listings, over a sysfs tree made from the captured links.
#include "agent/inventory/volume_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/disk_records.h"
#include "support/fake_sysfs.h"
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
    sys_.add_links(read_file(kFixtures + "sysfs_dev_block.txt"));
    g_live_volumes.clear();
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    g_live_volumes.clear();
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
    int r = query_volumes(disks_, volumes_, (kFixtures + "mountinfo.txt").c_str(), sys_.root().c_str());
    std::string o = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = o;
    return r;
  }
  std::string fdisk_calls() { return read_file(log_); }

  TempDir dir_;
  FakeSysfs sys_{dir_.path() + "/sys"};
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

// lsblk lists a loop device, its partition and a disc after sdy's partitions:
// none of them lies on sdy. Taken for sdy's, each was searched in sdy's table,
// not found, and reported as read live, failing the run.
TEST_F(QueryVolumes, LoopAndDiscMountsAreOnNoReplicatedDisk) {
  write_file(lsblk_text_, read_file(kFixtures + "lsblk_loop_mount.txt"));
  sys_.add_links("7:8 ../../block/loop8\n7:9 ../../block/loop9\n259:10 ../../block/loop9/loop9p1\n"
                 "11:0 ../../block/sr0\n");
  std::string out;
  ASSERT_EQ(0, run(&out));
  std::vector<std::string> placed;
  for (const volume_info_t* v : volumes_) placed.push_back(v->name);
  EXPECT_EQ((std::vector<std::string>{"/dev/sdx1", "/dev/sdx5", "/dev/sdy3", "/dev/nvme9n1p2"}), placed);
  EXPECT_TRUE(g_live_volumes.empty()) << g_live_volumes[0].name << ": " << g_live_volumes[0].why;
  for (const char* name : {"loop8", "loop9p1", "sr0"})
    EXPECT_EQ(std::string::npos, out.find(std::string("(for volume /dev/") + name + ")")) << name;
}

// Without sysfs the disk comes from lsblk's listing, as before; the partition
// table still decides whether the volume lies on it.
TEST_F(QueryVolumes, UnknownToSysfsFallsBackToTheListedDisk) {
  write_file(lsblk_text_, "sdx disk   7:0 67108864 512\nsdx1 part /mnt/bf/root ext4 250:0 10485760 512\n");
  ASSERT_EQ(0, run());
  ASSERT_EQ(1u, volumes_.size());
  EXPECT_EQ(1048576, volumes_[0]->offset);
  EXPECT_EQ(1, volumes_[0]->device_index);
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
  sys_.add_links("43:0 ../../block/nbd0\n43:1 ../../block/nbd0/nbd0p1\n");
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

// Volumes on stacked devices: a linear logical volume over two disks (listed
// once under each of its physical volumes), an encrypted and a striped one,
// an md array whose members sysfs does not show, a zram device and a
// two-device btrfs, with dmsetup, the sysfs links and the mount table faked.
class StackedVolumes : public QueryVolumes {
 protected:
  void SetUp() override {
    QueryVolumes::SetUp();
    g_live_volumes.clear();
    write_file(lsblk_text_,
               "sdx disk   7:0 67108864 512\n"
               "sdx1 part /b btrfs 259:0 10485760 512\n"
               "sdx2 part   259:1 10485760 512\n"
               "dm-0 lvm /srv ext4 253:0 6291456 512\n"
               "sdy disk   7:1 128849018880 512\n"
               "sdy1 part   259:5 20971520 512\n"
               "dm-0 lvm /srv ext4 253:0 6291456 512\n"
               "sdy2 part   259:6 20971520 512\n"
               "dm-1 crypt /secret ext4 253:1 1048576 512\n"
               "dm-2 lvm /archive ext4 253:2 1048576 512\n"
               "md127 raid1 /data ext4 9:127 1048576 512\n"
               "zram0 disk /tmp ext4 252:0 1048576 4096\n");
    write_file(bin_ + "/dmsetup",
               "#!/bin/sh\ncase \"$3:$5\" in\n"
               "253:0) printf '0 4096 linear 259:1 2048\\n4096 8192 linear 259:5 0\\n';;\n"
               "253:1) echo '0 2048 crypt aes-xts-plain64 0 259:6 0';;\n"
               "253:2) echo '0 2048 striped 2 128 259:1 0 259:6 0';;\n"
               "*) exit 1;;\nesac\n",
               0755);
    btrfs("u1", {"259:0", "259:6"});
    const std::string sb = " - ext4 /dev/x rw\n";
    write_file(mountinfo_, "40 1 259:0 / /b rw" + sb + "41 1 253:0 / /srv rw" + sb +
                               "42 1 253:1 / /secret rw" + sb + "43 1 253:2 / /archive ro" + sb +
                               "44 1 9:127 / /data rw" + sb + "45 1 252:0 / /tmp rw" + sb);
  }
  void TearDown() override {
    g_live_volumes.clear();
    QueryVolumes::TearDown();
  }
  void btrfs(const std::string& uuid, const std::vector<std::string>& members) {
    for (const std::string& m : members) {
      std::string d = sys_.root() + "/fs/btrfs/" + uuid + "/devices/" + m;
      ASSERT_EQ(0, system(("mkdir -p '" + d + "'").c_str()));
      write_file(d + "/dev", m + "\n");
    }
  }
  int run_stacked() {
    testing::internal::CaptureStdout();
    int r = query_volumes(disks_, volumes_, mountinfo_.c_str(), sys_.root().c_str());
    testing::internal::GetCapturedStdout();
    return r;
  }
  std::string mountinfo_ = dir_.path() + "/mountinfo";
};

TEST_F(StackedVolumes, LinearVolumePlacedPieceByPiece) {
  ASSERT_EQ(0, run_stacked());
  ASSERT_EQ(2u, volumes_.size()) << "only the linear volume is placed, once";
  // sdx2 starts at sector 22528 (DOS table); sdy1 at 2048 (GPT).
  struct {
    int device_index;
    int64_t offset, size, source_offset;
  } want[] = {{1, 22528LL * 512 + 2048 * 512, 4096 * 512, 0},
              {2, 2048LL * 512, 8192 * 512, 4096 * 512}};
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ("/dev/dm-0", volumes_[i]->name);
    EXPECT_STREQ("/srv", volumes_[i]->mountpoint);
    EXPECT_EQ(want[i].device_index, volumes_[i]->device_index);
    EXPECT_EQ(want[i].offset, volumes_[i]->offset);
    EXPECT_EQ(want[i].size, volumes_[i]->size);
    EXPECT_EQ(want[i].source_offset, volumes_[i]->source_offset);
    EXPECT_FALSE(volumes_[i]->read_only);
  }
}

TEST_F(StackedVolumes, WritableVolumesThatCannotBeSnapshottedAreNamed) {
  ASSERT_EQ(0, run_stacked());
  std::vector<std::string> got;
  for (const live_volume_t& v : g_live_volumes) got.push_back(v.name + " " + v.mountpoint + " (" + v.why + ")");
  EXPECT_EQ((std::vector<std::string>{"/dev/sdx1 /b (a btrfs file system on 2 devices)",
                                      "/dev/dm-1 /secret (a device-mapper crypt device)",
                                      "/dev/md127 /data (an md array)"}),
            got)
      << "the read-only striped volume and the zram device read nothing live";
}

// Segments on devices the agent does not replicate (an iSCSI disk, a loop
// file): wholly outside, nothing of it is on our disks; partly outside, the
// part on our disks is read live.
TEST_F(StackedVolumes, SegmentsOutsideTheReplicatedDisks) {
  write_file(lsblk_text_,
             "sdx disk   7:0 67108864 512\nsdx2 part   259:1 10485760 512\n"
             "dm-3 lvm /half ext4 253:3 2097152 512\ndm-4 lvm /away ext4 253:4 1048576 512\n");
  write_file(bin_ + "/dmsetup",
             "#!/bin/sh\ncase \"$3:$5\" in\n"
             "253:3) printf '0 2048 linear 259:1 0\\n2048 2048 linear 8:48 0\\n';;\n"
             "253:4) echo '0 2048 linear 8:64 0';;\n*) exit 1;;\nesac\n",
             0755);
  write_file(mountinfo_, "40 1 253:3 / /half rw - ext4 /dev/x rw\n41 1 253:4 / /away rw - ext4 /dev/y rw\n");
  ASSERT_EQ(0, run_stacked());
  EXPECT_TRUE(volumes_.empty());
  ASSERT_EQ(1u, g_live_volumes.size());
  EXPECT_EQ("/dev/dm-3", g_live_volumes[0].name);
  EXPECT_EQ("some of its segments lie on devices that are not replicated", g_live_volumes[0].why);
}

TEST_F(StackedVolumes, LiveVolumeOfAPartitionNotInTheTable) {
  write_file(lsblk_text_, "sdx disk   7:0 67108864 512\nsdx9 part /lost ext4 259:19 1048576 512\n");
  sys_.add("259:19", "../../block/sdx/sdx9");
  write_file(mountinfo_, "40 1 259:19 / /lost rw - ext4 /dev/sdx9 rw\n");
  ASSERT_EQ(0, run_stacked());
  EXPECT_TRUE(volumes_.empty());
  ASSERT_EQ(1u, g_live_volumes.size());
  EXPECT_EQ("not a partition of /dev/sdx", g_live_volumes[0].why);
}

TEST_F(StackedVolumes, ReadOnlyPartitionIsMarked) {
  write_file(lsblk_text_, "sdx disk   7:0 67108864 512\nsdx5 part /ro ext4 259:3 10485760 512\n");
  write_file(mountinfo_, "40 1 259:3 / /ro ro - ext4 /dev/sdx5 ro\n");
  ASSERT_EQ(0, run_stacked());
  ASSERT_EQ(1u, volumes_.size());
  EXPECT_TRUE(volumes_[0]->read_only);
  EXPECT_EQ(0, volumes_[0]->source_offset);
}

// Stacks whose bottom is a replicated disk change it while it is read: LVM
// on dm-crypt, LVM on md, three levels deep, md and crypt over replicated
// partitions. Stacks over devices that are not replicated are none of the
// run's business. Each mounted writable volume is named with its cause, or
// left out; none is placed.
TEST_F(StackedVolumes, StacksAreFollowedDownToTheReplicatedDisks) {
  write_file(lsblk_text_,
             "sdx disk   7:0 67108864 512\n"
             "dm-5 lvm /home ext4 253:5 1048576 512\n"
             "dm-7 lvm /var ext4 253:7 1048576 512\n"
             "dm-10 lvm /deep ext4 253:10 1048576 512\n"
             "md2 raid1 /mirror ext4 9:2 1048576 512\n"
             "dm-12 crypt /vault ext4 253:12 1048576 512\n"
             "nbd0 disk   43:0 1048576 512\n"
             "md3 raid1 /remote ext4 9:3 1048576 512\n"
             "dm-8 crypt /remote-secret ext4 253:8 1048576 512\n"
             "dm-9 lvm /remote-lv ext4 253:9 1048576 512\n");
  sys_.add_links(
      "253:5 ../../block/dm-5\n253:6 ../../block/dm-6\n253:7 ../../block/dm-7\n"
      "9:1 ../../block/md1\n253:10 ../../block/dm-10\n253:11 ../../block/dm-11\n"
      "9:5 ../../block/md5\n9:2 ../../block/md2\n253:12 ../../block/dm-12\n"
      "43:0 ../../block/nbd0\n9:3 ../../block/md3\n253:8 ../../block/dm-8\n"
      "253:9 ../../block/dm-9\n");
  for (auto [holder, member] : std::vector<std::pair<const char*, const char*>>{
           {"dm-5", "dm-6"}, {"dm-6", "sdx/sdx2"},                      // LVM on dm-crypt
           {"dm-7", "md1"}, {"md1", "sdx/sdx2"}, {"md1", "sdy/sdy1"},   // LVM on md
           {"dm-10", "dm-11"}, {"dm-11", "md5"}, {"md5", "sdy/sdy2"},   // LVM on crypt on md
           {"md2", "sdx/sdx2"}, {"md2", "sdy/sdy1"}, {"dm-12", "sdy/sdy2"},
           {"md3", "nbd0"}, {"dm-8", "nbd0"}, {"dm-9", "dm-8"}})
    sys_.add_slave(holder, member);
  write_file(bin_ + "/dmsetup",
             "#!/bin/sh\ncase \"$3:$5\" in\n"
             "253:5) echo '0 2048 linear 253:6 0';;\n"
             "253:7) echo '0 2048 linear 9:1 2048';;\n"
             "253:10) echo '0 2048 linear 253:11 0';;\n"
             "253:12) echo '0 2048 crypt aes-xts-plain64 0 259:6 0';;\n"
             "*) exit 1;;\nesac\n",
             0755);
  std::string mounts;
  for (const char* m : {"253:5 / /home", "253:7 / /var", "253:10 / /deep", "9:2 / /mirror",
                        "253:12 / /vault", "9:3 / /remote", "253:8 / /remote-secret", "253:9 / /remote-lv"})
    mounts += std::string("40 1 ") + m + " rw - ext4 /dev/x rw\n";
  write_file(mountinfo_, mounts);
  ASSERT_EQ(0, run_stacked());
  EXPECT_TRUE(volumes_.empty());
  std::vector<std::string> got;
  for (const live_volume_t& v : g_live_volumes) got.push_back(v.name + " (" + v.why + ")");
  EXPECT_EQ((std::vector<std::string>{
                "/dev/dm-5 (it lies on /dev/dm-6, which is stacked on replicated disks)",
                "/dev/dm-7 (it lies on /dev/md1, which is stacked on replicated disks)",
                "/dev/dm-10 (it lies on /dev/dm-11, which is stacked on replicated disks)",
                "/dev/md2 (an md array)",
                "/dev/dm-12 (a device-mapper crypt device)",
            }),
            got);
}

// A multi-device btrfs: read live when any of its devices is on a replicated
// disk, even through an md array; left out when none is.
TEST_F(StackedVolumes, BtrfsMembersAreFollowedDown) {
  write_file(lsblk_text_,
             "sdx disk   7:0 67108864 512\n"
             "md1 raid1 /pool btrfs 9:1 1048576 512\n"
             "nbd0 disk /remote btrfs 43:0 1048576 512\n");
  sys_.add_links("9:1 ../../block/md1\n9:4 ../../block/md4\n43:0 ../../block/nbd0\n43:16 ../../block/nbd1\n");
  sys_.add_slave("md4", "sdx/sdx2");
  btrfs("pool", {"9:1", "9:4"});  // md1 has no members; md4 lies on sdx2
  btrfs("remote", {"43:0", "43:16"});
  write_file(mountinfo_, "40 1 0:41 / /pool rw - btrfs /dev/md1 rw\n41 1 0:42 / /remote rw - btrfs /dev/nbd0 rw\n");
  ASSERT_EQ(0, run_stacked());
  EXPECT_TRUE(volumes_.empty());
  ASSERT_EQ(1u, g_live_volumes.size());
  EXPECT_EQ("/dev/md1", g_live_volumes[0].name);
  EXPECT_EQ("a btrfs file system on 2 devices", g_live_volumes[0].why);
}

}  // namespace
