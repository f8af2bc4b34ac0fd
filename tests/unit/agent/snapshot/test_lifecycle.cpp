// Snapshot set-up and tear-down against a fake control tool in
// "./tools/dbdctl" that records "dbdctl args|cwd", creates the device file on
// set-up when asked and removes it on destroy. Device paths point into a temp
// dir (snap_device_prefix) because tests cannot make /dev/datto<N>.
#include "agent/snapshot/lifecycle.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/settings.h"
#include "agent/inventory/disks.h"
#include "support/fake_dbdctl.h"
#include "support/log_env.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Only the name and mountpoint are set. The lifecycle code here looks volumes up by name to find
// their mountpoint.
volume_info_t make_volume(const char* name, const char* mountpoint) {
  volume_info_t v{};
  snprintf(v.name, sizeof v.name, "%s", name);
  snprintf(v.mountpoint, sizeof v.mountpoint, "%s", mountpoint);
  return v;
}

class Snapshot : public ::testing::Test {
 protected:
  // /dev/sdx1 is listed twice, with different mountpoints, so a test can show that the first
  // listing is used. snap_device_prefix and BF_DEV_PREFIX move device paths into the temp dir for
  // both the agent and the fake.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    work_ = root_ + "/work";
    fs::create_directories(work_ + "/tools");
    fs::create_directories(root_ + "/dev");
    write_file(work_ + "/tools/dbdctl", kFakeDbdctl, 0755);
    call_log_ = root_ + "/calls";
    prefix_ = root_ + "/dev/datto";
    start_dir_ = fs::current_path().string();
    ASSERT_EQ(0, chdir(work_.c_str()));
    setenv("BF_CALL_LOG", call_log_.c_str(), 1);
    setenv("BF_DEV_PREFIX", prefix_.c_str(), 1);
    old_prefix_ = snap_device_prefix;
    snap_device_prefix = prefix_.c_str();
    old_volumes_ = g_volumes;
    volumes_ = {make_volume("/dev/sdx1", "/mnt/data"), make_volume("/dev/sdx2", "/"),
                make_volume("/dev/sdx1", "/mnt/second_listing")};
    g_volumes.clear();
    for (auto& v : volumes_) g_volumes.push_back(&v);
    log_start_ = log_mark();
    allow_skip_snap = false;
  }

  // Restores the working directory, the environment, the device prefix and g_volumes.
  // allow_skip_snap is reset so no later test inherits it.
  void TearDown() override {
    ASSERT_EQ(0, chdir(start_dir_.c_str()));
    for (const char* v : {"BF_CALL_LOG", "BF_DEV_PREFIX", "BF_STATUS_dbdctl",
                          "BF_DBDCTL_MAKES_DEVICE"})
      unsetenv(v);
    snap_device_prefix = old_prefix_;
    g_volumes = old_volumes_;
    allow_skip_snap = false;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(call_log_));
    // Strips the "|cwd" part that the fake appends to each recorded call.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.rfind('|')));
    return out;
  }
  std::string new_log() const { return log_since(log_start_); }
  std::string device(int n) const { return prefix_ + std::to_string(n); }
  // This is the command as the fake records it, with "-f 40000". The agent's own log line, checked
  // in the first test, shows the call without that flag.
  static std::string setup_call(const char* volume, const char* cow, int n) {
    return std::string("dbdctl setup-snapshot -f 40000 ") + volume + " " + cow + " " +
           std::to_string(n);
  }

  TempDir tmp_{"bf_snapshot"};
  std::string root_, work_, call_log_, prefix_, start_dir_;
  const char* old_prefix_ = nullptr;
  std::vector<volume_info_t*> old_volumes_;
  std::vector<volume_info_t> volumes_;
  size_t log_start_ = 0;
};

// The device file appears only because the fake is asked to create it. create_snap prints the
// copy-on-write path on stdout. remove_snap runs destroy, and the fake deletes the file.
TEST_F(Snapshot, SetupRunsControlToolAndDeviceAppears) {
  setenv("BF_DBDCTL_MAKES_DEVICE", "1", 1);
  ::testing::internal::CaptureStdout();
  int n = create_snap("/dev/sdx1");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_GE(n, 1);
  EXPECT_THAT(calls(), ElementsAre(setup_call("/dev/sdx1", "/mnt/data/snapqcow2file", n)));
  EXPECT_EQ(device(n), get_snap_path(n));
  EXPECT_TRUE(fs::exists(get_snap_path(n)));
  EXPECT_EQ("qcow2 file: /mnt/data/snapqcow2file\n", out);
  std::string log = new_log();
  EXPECT_THAT(log, HasSubstr("create_snap"));
  EXPECT_THAT(log, HasSubstr("create new"));
  EXPECT_THAT(log, HasSubstr("./tools/dbdctl setup-snapshot /dev/sdx1 /mnt/data/snapqcow2file " +
                             std::to_string(n)));

  EXPECT_EQ(0, remove_snap(n));
  EXPECT_FALSE(fs::exists(device(n)));
  EXPECT_EQ("dbdctl destroy " + std::to_string(n), calls().back());
  EXPECT_THAT(new_log(), HasSubstr("remove_snap " + std::to_string(n)));
}

// Runs in a fresh process (threadsafe death tests re-execute the binary), so
// the numbering starts from its beginning.
TEST_F(Snapshot, NumbersStartAtOneAndFailedSetupStillTakesItsNumber) {
  // The child runs in a fresh process, so snapshot numbering starts there. The failed first setup
  // returns kSnapSetupExitBase minus status 3, which prints as -1003, yet the second setup still
  // gets number 2. No device was made, so no destroy was recorded and there are only two calls.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("BF_STATUS_dbdctl", "3", 1);
        int first = create_snap("/dev/sdx1");
        unsetenv("BF_STATUS_dbdctl");
        int second = create_snap("/dev/sdx2");
        std::vector<std::string> seen = calls();
        fprintf(stderr, "first=%d second=%d calls=%zu last=[%s]\n", first, second, seen.size(),
                seen.empty() ? "" : seen.back().c_str());
        TearDown();  // the child's own directory goes with its exit handlers
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "first=-1003 second=2 calls=2 last=\\[dbdctl setup-snapshot -f 40000 /dev/sdx2 "
      "//snapqcow2file 2\\]");
}

// A tool exit status is encoded as kSnapSetupExitBase minus the status. A tool that cannot start
// gives a negative result above kSnapSetupExitBase, which keeps it apart from the encoded
// statuses.
TEST_F(Snapshot, FailedSetupIsReportedWithItsStatus) {
  struct {
    const char* name;
    const char* status;  // exit status of the fake tool; null: tool missing
    bool expect_exit_encoding;
    int code;
  } cases[] = {
      {"exit status 1", "1", true, 1},
      {"exit status 255", "255", true, 255},
      {"tool cannot start", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      setenv("BF_STATUS_dbdctl", c.status, 1);
    } else {
      unsetenv("BF_STATUS_dbdctl");
      fs::remove(work_ + "/tools/dbdctl");  // the kmod fallback beside the test binary is absent too
    }
    size_t mark = log_mark();
    int r = create_snap("/dev/sdx1");
    std::string log = log_since(mark);
    if (c.expect_exit_encoding) {
      EXPECT_EQ(kSnapSetupExitBase - c.code, r);
      EXPECT_THAT(log, HasSubstr("failed with exit status " + std::string(c.status)));
    } else {
      EXPECT_LT(r, 0);
      EXPECT_GT(r, kSnapSetupExitBase);
      EXPECT_THAT(log, HasSubstr("could not be started"));
    }
  }
}

// The fake creates the device and then exits with 2. create_snap therefore destroys that number
// itself. The number is read from the last word of the setup call.
TEST_F(Snapshot, FailedSetupTearsDownHalfMadeDevice) {
  setenv("BF_DBDCTL_MAKES_DEVICE", "1", 1);
  setenv("BF_STATUS_dbdctl", "2", 1);
  int r = create_snap("/dev/sdx1");
  ASSERT_EQ(kSnapSetupExitBase - 2, r);
  std::vector<std::string> seen = calls();
  ASSERT_EQ(2u, seen.size());
  int n = atoi(seen[0].substr(seen[0].rfind(' ') + 1).c_str());
  EXPECT_EQ(setup_call("/dev/sdx1", "/mnt/data/snapqcow2file", n), seen[0]);
  EXPECT_EQ("dbdctl destroy " + std::to_string(n), seen[1]);
  EXPECT_FALSE(fs::exists(device(n)));
}

// The device file at the next number is left over from an earlier run, so create_snap destroys it
// first and then reuses the number. Removing the call log beforehand means only the second
// create_snap's calls are compared.
TEST_F(Snapshot, DeviceLeftFromEarlierRunIsRemovedFirst) {
  int before = create_snap("/dev/sdx1");
  ASSERT_GE(before, 1);
  int next = before + 1;
  write_file(device(next), "");  // survives from an earlier process
  fs::remove(call_log_);
  log_start_ = log_mark();

  EXPECT_EQ(next, create_snap("/dev/sdx2"));
  EXPECT_THAT(calls(), ElementsAre("dbdctl destroy " + std::to_string(next),
                                   setup_call("/dev/sdx2", "//snapqcow2file", next)));
  std::string log = new_log();
  size_t old_at = log.find("remove old");
  ASSERT_NE(std::string::npos, old_at);
  EXPECT_NE(std::string::npos, log.find("remove_snap " + std::to_string(next), old_at));
  EXPECT_EQ(std::string::npos, log.find("create new"));
}

// A name that is not in g_volumes gives -EINVAL before any tool runs.
TEST_F(Snapshot, UnknownVolumeFailsWithoutRunningTheTool) {
  EXPECT_EQ(-EINVAL, create_snap("/dev/not_a_volume"));
  EXPECT_THAT(calls(), IsEmpty());
}

// A failing destroy is logged with its status but is not reported to the caller.
TEST_F(Snapshot, FailedTeardownStillReturnsZero) {
  setenv("BF_STATUS_dbdctl", "1", 1);
  EXPECT_EQ(0, remove_snap(7));
  EXPECT_THAT(calls(), ElementsAre("dbdctl destroy 7"));
  EXPECT_THAT(new_log(), HasSubstr("destroy exited with status 1"));
}

// The copy-on-write path is the mountpoint plus "/snapqcow2file", so root gives "//snapqcow2file".
// A volume with no listing gives "" and prints nothing.
TEST_F(Snapshot, CopyOnWritePathFollowsMountPoint) {
  struct {
    const char* volume;
    std::string cow;
  } cases[] = {
      {"/dev/sdx1", "/mnt/data/snapqcow2file"},  // first listing wins
      {"/dev/sdx2", "//snapqcow2file"},           // root keeps its slash
      {"/dev/sdx9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    ::testing::internal::CaptureStdout();
    std::string cow = alloc_cow_file_on_volume(c.volume);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.cow, cow);
    EXPECT_EQ(c.cow.empty() ? "" : "qcow2 file: " + c.cow + "\n", out);
  }
  EXPECT_EQ(nullptr, get_mountpoint_by_device_volume_path("/dev/sdx9"));
}

// The number is appended to the prefix as it is, and a negative number is no exception.
TEST_F(Snapshot, DevicePathCarriesTheNumber) {
  EXPECT_EQ(prefix_ + "12", get_snap_path(12));
  EXPECT_EQ(prefix_ + "-3", get_snap_path(-3));
}

// The tool in the working directory is preferred. When it is gone, the lookup falls back to
// "kmod/tools/dbdctl" under the given executable directory.
TEST_F(Snapshot, ControlToolFoundInWorkingDirOrBesideExecutable) {
  EXPECT_EQ("./tools/dbdctl", snap_control_tool_path_in("/opt/agent/"));
  // The module was already loaded, so the agent never moved into kmod.
  fs::remove(work_ + "/tools/dbdctl");
  EXPECT_EQ("/opt/agent/kmod/tools/dbdctl", snap_control_tool_path_in("/opt/agent/"));
}

}  // namespace
