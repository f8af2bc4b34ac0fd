// One snapshot per volume while its pieces are read: made at the first piece,
// shared by the others (on any disk), torn down after the last one; a failed
// snapshot is tried once and every piece is recorded as not replicated.
#include "agent/reading/volume_snapshots.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent/settings.h"
#include "agent/snapshot/lifecycle.h"
#include "agent/tracking/run_failures.h"
#include "support/disk_records.h"
#include "support/fake_dbdctl.h"
#include "support/log_env.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// Every piece gets mountpoint /srv, which is why the expected setup calls place the copy-on-write
// file at /srv/snapqcow2file.
volume_info_t piece(const char* name, int disk, int64_t offset, int64_t size, int64_t source) {
  volume_info_t v{};
  snprintf(v.name, sizeof v.name, "%s", name);
  snprintf(v.mountpoint, sizeof v.mountpoint, "/srv");
  v.device_index = disk;
  v.offset = offset;
  v.size = size;
  v.source_offset = source;
  return v;
}

class VolumeSnapshots : public ::testing::Test {
 protected:
  // The fake dbdctl is placed in work/tools and the working directory moves to work, so
  // "./tools/dbdctl" resolves to it. BF_DBDCTL_MAKES_DEVICE makes the fake create the device file,
  // which lets the tests check fs::exists.
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ + "/work/tools");
    fs::create_directories(root_ + "/dev");
    write_file(root_ + "/work/tools/dbdctl", kFakeDbdctl, 0755);
    start_dir_ = fs::current_path().string();
    ASSERT_EQ(0, chdir((root_ + "/work").c_str()));
    prefix_ = root_ + "/dev/datto";
    setenv("BF_CALL_LOG", (root_ + "/calls").c_str(), 1);
    setenv("BF_DEV_PREFIX", prefix_.c_str(), 1);
    setenv("BF_DBDCTL_MAKES_DEVICE", "1", 1);
    old_prefix_ = snap_device_prefix;
    snap_device_prefix = prefix_.c_str();
    // Two 1 GiB disks are made, with device indexes 0 and 1, so pieces of one volume can lie on
    // both.
    disks_ = {make_disk("/dev/sdx", 0, 1 << 30), make_disk("/dev/sdy", 1, 1 << 30)};
    old_disks_ = g_disks;
    old_volumes_ = g_volumes;
    g_disks = disks_;
    // /dev/dm-0 has two pieces: 2 MiB at 12 MiB on disk 0, and 4 MiB at 1 MiB on disk 1. The
    // second piece's source_offset, 2 MiB, equals the size of the first. /dev/sdx1 has a single
    // piece. g_volumes holds addresses into pieces_, so pieces_ must not be resized after this
    // point.
    pieces_ = {piece("/dev/dm-0", 0, 12 << 20, 2 << 20, 0), piece("/dev/sdx1", 0, 1 << 20, 4 << 20, 0),
               piece("/dev/dm-0", 1, 1 << 20, 4 << 20, 2 << 20)};
    g_volumes.clear();
    for (auto& v : pieces_) g_volumes.push_back(&v);
    clear_failed_ranges();
  }
  // The working directory is restored first. Then the saved globals are put back, and the disks
  // made by make_disk are freed.
  void TearDown() override {
    ASSERT_EQ(0, chdir(start_dir_.c_str()));
    for (const char* v : {"BF_CALL_LOG", "BF_DEV_PREFIX", "BF_DBDCTL_MAKES_DEVICE", "BF_STATUS_dbdctl"})
      unsetenv(v);
    snap_device_prefix = old_prefix_;
    g_disks = old_disks_;
    g_volumes = old_volumes_;
    free_all(disks_);
    skip_offline_enabled = false;
    clear_failed_ranges();
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(root_ + "/calls"));
    // Each log line ends in "|cwd". Cutting at the last '|' keeps only the command.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.rfind('|')));
    return out;
  }
  std::string device(int n) const { return prefix_ + std::to_string(n); }

  TempDir tmp_{"bf_volume_snapshots"};
  std::string root_, start_dir_, prefix_;
  const char* old_prefix_ = nullptr;
  std::vector<disk_info_t*> disks_, old_disks_;
  std::vector<volume_info_t*> old_volumes_;
  std::vector<volume_info_t> pieces_;
};

// The dm-0 snapshot must outlive piece_done on piece 0, because piece 2 on disk 1 still needs it.
// sdx1 has one piece, so its snapshot goes at once. That gives four calls: two setups, the sdx1
// destroy, and then the dm-0 destroy.
TEST_F(VolumeSnapshots, OneSnapshotForEveryPieceOfAVolume) {
  std::string first = snapshot_for_piece(&pieces_[0]);
  ASSERT_FALSE(first.empty());
  piece_done(&pieces_[0]);
  EXPECT_TRUE(fs::exists(first)) << "torn down before the volume's last piece";
  std::string other_volume = snapshot_for_piece(&pieces_[1]);
  EXPECT_NE(first, other_volume);
  piece_done(&pieces_[1]);
  EXPECT_FALSE(fs::exists(other_volume));
  EXPECT_EQ(first, snapshot_for_piece(&pieces_[2]));  // the piece on the other disk
  piece_done(&pieces_[2]);
  EXPECT_FALSE(fs::exists(first));
  std::vector<std::string> c = calls();
  ASSERT_EQ(4u, c.size());
  // Cutting at the last space drops the snapshot number from the setup line, so only the volume
  // and the copy-on-write path are compared.
  EXPECT_EQ("dbdctl setup-snapshot -f 40000 /dev/dm-0 /srv/snapqcow2file", c[0].substr(0, c[0].rfind(' ')));
  EXPECT_EQ("dbdctl setup-snapshot -f 40000 /dev/sdx1 /srv/snapqcow2file", c[1].substr(0, c[1].rfind(' ')));
  // The last destroy names the dm-0 snapshot by the device path with the prefix stripped, which
  // leaves its number.
  EXPECT_EQ("dbdctl destroy " + first.substr(prefix_.size()), c[3]);
  EXPECT_EQ(0u, failed_range_count());
}

// Exit status 3 makes the setup fail. The second dm-0 piece gets "" without another setup call.
// Both pieces are still recorded as failed ranges, with their offset and disk.
TEST_F(VolumeSnapshots, FailedSnapshotIsTriedOnceAndEveryPieceIsAGap) {
  setenv("BF_STATUS_dbdctl", "3", 1);
  EXPECT_EQ("", snapshot_for_piece(&pieces_[0]));
  piece_done(&pieces_[0]);
  EXPECT_EQ("", snapshot_for_piece(&pieces_[2]));
  piece_done(&pieces_[2]);
  std::vector<failed_range_t> f = failed_ranges();
  ASSERT_EQ(2u, f.size());
  EXPECT_EQ(12 << 20, f[0].offset);
  EXPECT_EQ(0, f[0].devno);
  EXPECT_EQ(1, f[1].devno);
  EXPECT_EQ("snapshot not created", f[1].why);
  size_t setups = 0;
  for (const std::string& c : calls()) setups += c.find("setup-snapshot") != std::string::npos;
  EXPECT_EQ(1u, setups);
}

// A piece on a disk left out as offline is never read: the snapshot must
// still go after the last piece that is.
TEST_F(VolumeSnapshots, PiecesOnSkippedDisksDoNotHoldTheSnapshot) {
  // Disk 1 is marked offline while skipping is on, so piece 2 is never read. Once piece 0 is done,
  // the dm-0 snapshot has no readers left and is torn down.
  skip_offline_enabled = true;
  disks_[1]->is_offline = true;
  std::string path = snapshot_for_piece(&pieces_[0]);
  ASSERT_FALSE(path.empty());
  piece_done(&pieces_[0]);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
