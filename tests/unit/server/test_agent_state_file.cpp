// The per-agent state file and the run marker: round trip, damaged files
// read as unknown fields, bounded reads, replacement through a rename, and
// the lock that tells a running server from a gone one.
#include "server/agent_state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

// Each test gets a fresh temporary directory and a descriptor on it. The calls under test take
// this descriptor, and the files they make appear in dir_, where put and read_file reach them by
// full path.
class AgentStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    // O_DIRECTORY makes open fail unless the path is a directory, so the fixture stops before any
    // test runs against a bad descriptor.
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
  }
  // Truncating binary write, used to plant leftovers, damaged text or oversized files before a
  // read.
  void put(const std::string& name, const std::string& text) {
    std::ofstream f(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    f << text;
  }
  TempDir tmp_{"bf-state-file"};
  std::string dir_;
  int fd_ = -1;
};

TEST_F(AgentStateFile, WrittenStateReadsBackWithoutATemporaryFile) {
  agent_state_t s;
  // A count above 2^53, so a round trip through a double or a 32-bit field would come back
  // different.
  s.bytes_received = 18446744073709551ull;
  s.last_block = 1700000000;
  s.last_sync = 1700000005;
  s.connected = true;
  s.run = "123-456";
  std::string error;
  ASSERT_EQ(0, write_agent_state(fd_, geteuid(), s, &error)) << error;
  // A second write replaces the first whole.
  s.bytes_received += 10;
  ASSERT_EQ(0, write_agent_state(fd_, geteuid(), s, &error)) << error;

  agent_state_read_t r;
  ASSERT_EQ(0, read_agent_state(fd_, geteuid(), &r, &error)) << error;
  EXPECT_TRUE(r.has_bytes && r.has_last_block && r.has_last_sync && r.has_connected);
  EXPECT_EQ(s.bytes_received, r.state.bytes_received);
  EXPECT_EQ(1700000000, r.state.last_block);
  EXPECT_EQ(1700000005, r.state.last_sync);
  EXPECT_TRUE(r.state.connected);
  EXPECT_EQ("123-456", r.state.run);
  // A failing access means the temporary name is gone after the write rather than left beside the
  // state file.
  EXPECT_NE(0, access((dir_ + "/" + kAgentStateTempName).c_str(), F_OK));
  struct stat st;
  ASSERT_EQ(0, stat((dir_ + "/" + kAgentStateName).c_str(), &st));
  // Masking with 07777 compares only the permission and special bits; the state is readable and
  // writable by its owner alone.
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(AgentStateFile, LeftoverTemporaryFileOrLinkDoesNotStopTheWrite) {
  // A stale temporary file from an interrupted write must not make the next write fail.
  put(kAgentStateTempName, "half of an old write");
  agent_state_t s;
  s.bytes_received = 5;
  std::string error;
  ASSERT_EQ(0, write_agent_state(fd_, geteuid(), s, &error)) << error;
  EXPECT_EQ(format_agent_state(s), read_file(dir_ + "/" + kAgentStateName));

  // A link planted as the state file is replaced, never followed.
  put("victim", "keep");
  ASSERT_EQ(0, unlink((dir_ + "/" + kAgentStateName).c_str()));
  ASSERT_EQ(0, symlink((dir_ + "/victim").c_str(), (dir_ + "/" + kAgentStateName).c_str()));
  ASSERT_EQ(0, write_agent_state(fd_, geteuid(), s, &error)) << error;
  // victim still reads "keep", so the new state did not go through the planted link.
  EXPECT_EQ("keep", read_file(dir_ + "/victim"));
}

TEST(AgentStateParse, DamagedTextLeavesFieldsUnknown) {
  const std::string good_head = std::string(kAgentStateHeader) + "\n";
  struct {
    const char* name;
    std::string text;
    bool bytes, last_block, connected;
  } cases[] = {
      {"empty", "", false, false, false},
      {"garbage", std::string("\x00\xff\x7f zz\n==\n", 9), false, false, false},
      {"another version", "blockferry-agent-state 2\nbytes_received=5\n", false, false, false},
      {"header only", good_head, false, false, false},
      {"negative and junk numbers", good_head + "bytes_received=-5\nlast_block=12x\nconnected=2\n", false,
       false, false},
      {"number too large", good_head + "bytes_received=99999999999999999999999\n", false, false, false},
      {"torn last line", good_head + "last_block=17\nbytes_received=12", false, true, false},
      {"unknown keys skipped", good_head + "future=1\nbytes_received=7\nconnected=0\n", true, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each has_ flag says whether its field parsed. A wrong header drops every field, unknown keys
    // are skipped, and a last line without its newline is dropped while earlier whole lines still
    // count: in the torn case last_block is known and bytes_received is not.
    agent_state_read_t r = parse_agent_state(c.text);
    EXPECT_EQ(c.bytes, r.has_bytes);
    EXPECT_EQ(c.last_block, r.has_last_block);
    EXPECT_EQ(c.connected, r.has_connected);
  }
}

TEST_F(AgentStateFile, HugeFileIsReadOnlyUpToTheBound) {
  // Fields past the bound are not seen: the reader never takes more.
  std::string text = std::string(kAgentStateHeader) + "\nlast_block=9\n" + std::string(1 << 20, 'x') +
                     "\nbytes_received=1\n";
  // The 1 MiB run of x sits between the two fields. A reader bounded below that size sees
  // last_block but never reaches bytes_received.
  put(kAgentStateName, text);
  agent_state_read_t r;
  std::string error;
  ASSERT_EQ(0, read_agent_state(fd_, geteuid(), &r, &error)) << error;
  EXPECT_TRUE(r.has_last_block);
  EXPECT_FALSE(r.has_bytes);
}

TEST_F(AgentStateFile, MissingOrNotAFileIsAnError) {
  agent_state_read_t r;
  std::string error;
  EXPECT_EQ(-1, read_agent_state(fd_, geteuid(), &r, &error));
  // The failed read leaves errno at ENOENT, so a caller can tell a missing file from other
  // failures.
  EXPECT_EQ(ENOENT, errno);
  ASSERT_EQ(0, mkfifo((dir_ + "/" + kAgentStateName).c_str(), 0600));
  EXPECT_EQ(-1, read_agent_state(fd_, geteuid(), &r, &error));  // never blocks on a FIFO
}

TEST_F(AgentStateFile, RunMarkerTellsARunningServerFromAGoneOne) {
  EXPECT_FALSE(run_marker_probe(fd_, geteuid()).running);  // no marker at all

  std::string error;
  // The returned descriptor holds the marker. A probe reports running only while that descriptor
  // stays open, with the pid, token and start time written at take.
  int held = run_marker_take(fd_, geteuid(), "run-1", &error);
  ASSERT_GE(held, 0) << error;
  run_marker_t m = run_marker_probe(fd_, geteuid());
  EXPECT_TRUE(m.running);
  EXPECT_EQ(getpid(), m.pid);
  EXPECT_EQ("run-1", m.token);
  EXPECT_GT(m.started, 0);
  // A second server on the same directory is refused.
  EXPECT_EQ(-1, run_marker_take(fd_, geteuid(), "run-2", &error));
  EXPECT_NE(std::string::npos, error.find("another server")) << error;

  close(held);  // what the end of the process does, killed or not
  EXPECT_FALSE(run_marker_probe(fd_, geteuid()).running);
  held = run_marker_take(fd_, geteuid(), "run-2", &error);
  ASSERT_GE(held, 0) << error;
  EXPECT_EQ("run-2", run_marker_probe(fd_, geteuid()).token);
  close(held);
}

// `status` probes the marker while servers start: a probe must never be
// what makes a starting server think another one runs.
TEST_F(AgentStateFile, ProbesInALoopNeverKeepAServerFromStarting) {
  // A second thread probes without pause while the main thread takes and releases the marker 2000
  // times. Any refusal means a probe was mistaken for a live server.
  std::atomic<bool> done{false};
  std::atomic<int> probes{0};
  std::thread status([&] {
    while (!done) {
      run_marker_probe(fd_, geteuid());
      probes++;
    }
  });
  int refused = 0;
  std::string error, first_error;
  for (int i = 0; i < 2000; i++) {
    int held = run_marker_take(fd_, geteuid(), "run-" + std::to_string(i), &error);
    if (held < 0) {
      // Only the first refusal's message is kept for the failure report; later ones are only
      // counted.
      if (refused++ == 0) first_error = error;
      continue;
    }
    close(held);
  }
  done = true;
  status.join();
  // A positive count shows the probing thread ran at least once while takes were happening.
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(0, refused) << first_error;
}

}  // namespace
