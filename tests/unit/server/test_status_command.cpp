// `blockferry-server status` against a server running in this process over
// loopback, after it stopped and across a restart, and against directories
// with damaged or stale files.
#include "server/status_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "proto/control_commands.h"
#include "server/agent_state_file.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

// One mebibyte, 1048576 bytes; the first test's two blocks add up to 8 * 1048576 + 1000 = 8389608
// bytes.
const int kMiB = 1 << 20;

// One parsed run of the status command: its return code, its raw standard output and error, and
// the table split into cells.
struct status_out_t {
  int rc = -1;
  std::string out, err;
  std::string server_line;                                  // the first line
  // Cells are appended under the agent name, so two lines naming one agent would give a single
  // vector of twelve cells; tests check for six before they index.
  std::map<std::string, std::vector<std::string>> rows;     // agent -> the other six cells
};

// argv[0] is "status", followed by pointers into the by-value `args`, which outlive the
// status_main call. Both streams go to memory buffers. The first output line is kept as the server
// line, the second (the header) is dropped, and each later line becomes one agent's cells.
status_out_t run_status(std::vector<std::string> args) {
  status_out_t s;
  std::vector<char*> argv;
  // Static and non-const because argv needs a char* and a string literal cannot supply one.
  static char name[] = "status";
  argv.push_back(name);
  for (auto& a : args) argv.push_back(&a[0]);
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = open_memstream(&err_buf, &err_len);
  s.rc = status_main(static_cast<int>(argv.size()), argv.data(), out, err);
  // The memstream buffer and length are final only after fclose, so the streams must be closed
  // before the buffers are copied.
  fclose(out);
  fclose(err);
  s.out.assign(out_buf, out_len);
  s.err.assign(err_buf, err_len);
  free(out_buf);
  free(err_buf);
  std::istringstream lines(s.out);
  std::string line;
  // On empty output getline fails, which leaves server_line empty and rows empty.
  std::getline(lines, s.server_line);
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string agent, cell;
    // Cells are split on whitespace, so a cell holding a space would shift every later column and
    // break the count of six.
    cells >> agent;
    while (cells >> cell) s.rows[agent].push_back(cell);
  }
  return s;
}

// Indexes into the six cells after the agent name, in table order; for example, kJournal is 5, the
// last cell.
enum column_t { kDisks, kBytes, kLastBlock, kLastFsync, kConnected, kJournal };

class StatusCommand : public ::testing::Test {
 protected:
  // Each test gets its own log file and images directory under a fresh temporary root.
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    log_path_ = root_ + "/server.log";
    ASSERT_EQ(0, server_log_open(log_path_.c_str()));
    opts_.dir = root_ + "/images";
    opts_.state_interval_ms = 20;  // the default's 5 s would make these tests wait
  }
  // The server is destroyed first, while the log it may still write to is open, and only then is
  // the log closed.
  void TearDown() override {
    server_.reset();
    server_log_close();
  }
  // A new running_server_t per call, so a restart in one test replaces the old object rather than
  // reusing it.
  void start() {
    server_ = std::make_unique<running_server_t>();
    ASSERT_EQ(0, server_->start(opts_));
  }
  // Stopping must leave both the loop close result and the exit status at 0; server_ stays set
  // until reset.
  void stop() {
    server_->stop();
    EXPECT_EQ(0, server_->loop_close_rc);
    EXPECT_EQ(0, server_->exit_status);
  }
  status_out_t status() { return run_status({"--dir", opts_.dir}); }
  // Waits until agent's row has `cell` in `column`; the last output either way.
  status_out_t wait_cell(const std::string& agent, column_t column, const std::string& cell) {
    status_out_t s;
    wait_for([&] {
      s = status();
      auto it = s.rows.find(agent);
      // The row must have all six cells before the column is read, so a short or damaged row never
      // indexes out of range.
      return it != s.rows.end() && it->second.size() == 6 && it->second[column] == cell;
    });
    return s;
  }
  // Exactly one acknowledgement is read per block, so the reply stream stays in step with the
  // blocks sent.
  void send_and_ack(client_t* c, int devno, int64_t offset, const std::string& bytes) {
    ASSERT_TRUE(c->send_block(devno, offset, bytes));
    reply_record r{};
    ASSERT_EQ(1, c->read_ack(&r));
  }
  // Binary and truncating, so the exact bytes, including NUL and high bytes, replace whatever was
  // there.
  void put(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }

  TempDir tmp_{"bf-server"};
  std::string root_, log_path_;
  server_options_t opts_;
  std::unique_ptr<running_server_t> server_;
};

TEST_F(StatusCommand, ShowsAConnectedAgentThenNotConnectedAfterTheStop) {
  start();
  client_t c;
  ASSERT_TRUE(c.connect_to(server_->port));
  // Two devnos (0 and 2) give the "2" expected in the disks column.
  send_and_ack(&c, 0, 0, pattern_block(8 * kMiB, 1));
  send_and_ack(&c, 2, 4096, pattern_block(1000, 2));
  const std::string bytes = std::to_string(8 * kMiB + 1000);

  // Polls because the state file is rewritten on the 20 ms interval; a single read could still see
  // a count taken before the second block.
  status_out_t s = wait_cell("127.0.0.1", kBytes, bytes);
  ASSERT_EQ(0, s.rc) << s.err;
  // rfind returning 0 means the line begins with this text, however the line continues after the
  // pid.
  EXPECT_EQ(0u, s.server_line.rfind("server running pid=" + std::to_string(getpid()))) << s.out;
  ASSERT_EQ(6u, s.rows["127.0.0.1"].size()) << s.out;
  const std::vector<std::string>& row = s.rows["127.0.0.1"];
  EXPECT_EQ("2", row[kDisks]);
  EXPECT_EQ("yes", row[kConnected]) << s.out;
  EXPECT_EQ('Z', row[kLastBlock].back()) << s.out;   // a UTC time
  EXPECT_NE("-", row[kLastFsync]) << s.out;          // acknowledged, so synced
  struct stat st;
  ASSERT_EQ(0, stat((opts_.dir + "/127.0.0.1/binlog").c_str(), &st));
  // The journal column must equal the binlog's size on disk at this moment.
  EXPECT_EQ(std::to_string(st.st_size), row[kJournal]);

  // The last connection gone: the agent is forgotten, its file says so.
  c.close_now();
  // Waits for the row to show "no" before stopping, so the value seen after the stop is the one
  // written when the connection ended.
  EXPECT_EQ("no", wait_cell("127.0.0.1", kConnected, "no").rows["127.0.0.1"][kConnected]);
  stop();
  s = status();
  // With no server, the rows come from the state files alone, and bytes must still read 8389608.
  EXPECT_EQ("server not running", s.server_line);
  EXPECT_EQ(bytes, s.rows["127.0.0.1"][kBytes]) << s.out;
  EXPECT_EQ("no", s.rows["127.0.0.1"][kConnected]) << s.out;
}

// The stop itself, not a client close, must leave "no" in the state file.
TEST_F(StatusCommand, StopWhileConnectedLeavesNotConnected) {
  start();
  client_t c;
  ASSERT_TRUE(c.connect_to(server_->port));
  send_and_ack(&c, 0, 0, pattern_block(4096, 1));
  ASSERT_EQ("yes", wait_cell("127.0.0.1", kConnected, "yes").rows["127.0.0.1"][kConnected]);
  stop();  // the client is still connected
  status_out_t s = status();
  EXPECT_EQ("no", s.rows["127.0.0.1"][kConnected]) << s.out;
  EXPECT_EQ("4096", s.rows["127.0.0.1"][kBytes]) << s.out;
}

// Each run adds 1 MiB to the stored count: 1048576 after run 1, 2097152 after run 2, 3145728 after
// run 3.
TEST_F(StatusCommand, BytesReceivedKeepAddingUpAcrossRestarts) {
  for (int run = 1; run <= 3; run++) {
    SCOPED_TRACE(run);
    start();
    client_t c;
    ASSERT_TRUE(c.connect_to(server_->port));
    send_and_ack(&c, 0, 0, pattern_block(1 * kMiB, run));
    c.close_now();
    stop();
    // Destroys the stopped server before status runs and before the next start creates a new one.
    server_.reset();
    EXPECT_EQ(std::to_string(run * kMiB), status().rows["127.0.0.1"][kBytes]);
  }
}

// An incremental run with nothing to send: connected, synced, no block.
TEST_F(StatusCommand, AgentWithoutBlocksInThisRunStillShowsConnected) {
  // The first run stores one 4096-byte block, so the second run has a last-block time to keep.
  start();
  client_t first;
  ASSERT_TRUE(first.connect_to(server_->port));
  send_and_ack(&first, 0, 0, pattern_block(4096, 1));
  first.close_now();
  stop();
  const std::string last_block = status().rows["127.0.0.1"][kLastBlock];

  start();
  client_t c;
  ASSERT_TRUE(c.connect_to(server_->port));
  // The second run sends only this command, and the reply must be durable even though no block
  // came.
  ASSERT_TRUE(c.send_command(kCtlEndIncremental));
  reply_record r{};
  ASSERT_EQ(1, c.read_reply(&r));
  EXPECT_EQ(kReplyDurable, r.type);
  status_out_t s = wait_cell("127.0.0.1", kConnected, "yes");
  EXPECT_EQ("yes", s.rows["127.0.0.1"][kConnected]) << s.out;
  EXPECT_EQ("4096", s.rows["127.0.0.1"][kBytes]);
  EXPECT_EQ(last_block, s.rows["127.0.0.1"][kLastBlock]);  // kept from the first run
  stop();
}

// A server that is gone holds no connection, whatever its last file said;
// a running server's file from an earlier run does not count either.
TEST_F(StatusCommand, ConnectedOnlyWhenTheRunningServerWroteIt) {
  // The agent directory and its state file are written by hand before any server has run.
  ASSERT_EQ(0, mkdir(opts_.dir.c_str(), 0700));
  ASSERT_EQ(0, mkdir((opts_.dir + "/10.0.0.7").c_str(), 0700));
  agent_state_t stale;
  stale.bytes_received = 42;
  stale.connected = true;
  stale.run = "1-1";  // a run killed before it could write "not connected"
  put(opts_.dir + "/10.0.0.7/state", format_agent_state(stale));
  // With no server running, the stored "connected" is not believed.
  EXPECT_EQ("no", status().rows["10.0.0.7"][kConnected]);
  // A running server whose run differs from the file's "1-1" must still show "no".
  start();
  status_out_t s = status();
  EXPECT_EQ(0u, s.server_line.rfind("server running"));
  EXPECT_EQ("no", s.rows["10.0.0.7"][kConnected]) << s.out;
  EXPECT_EQ("42", s.rows["10.0.0.7"][kBytes]);
  stop();
}

// Every agent directory holds one image, one temporary file and a 5-byte binlog, so disks is "1"
// and journal is "5" whatever the state file holds.
TEST_F(StatusCommand, DamagedFilesShowUnknownAndNeverStopTheListing) {
  ASSERT_EQ(0, mkdir(opts_.dir.c_str(), 0700));
  const std::string good = std::string(kAgentStateHeader) + "\nbytes_received=7\nlast_block=0\n";
  // Cases: unreadable bytes, an unknown header version, a 5000-digit count, and no state file all
  // show "?"; the good file shows 7 bytes and "-" for last_block=0.
  struct {
    const char* agent;
    std::string state;  // "" : no state file
    const char* bytes;
    const char* last_block;
  } cases[] = {
      {"10.0.0.1", std::string("\x01\x02garbage\xff", 11), "?", "?"},
      {"10.0.0.2", "blockferry-agent-state 99\nbytes_received=7\n", "?", "?"},
      {"10.0.0.3", std::string(kAgentStateHeader) + "\nbytes_received=" + std::string(5000, '9') + "\n", "?", "?"},
      {"10.0.0.4", "", "?", "?"},
      {"10.0.0.5", good, "7", "-"},
  };
  for (auto& c : cases) {
    std::string dir = opts_.dir + "/" + c.agent;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    put(dir + "/disk0.img", "x");
    // A .tmp file is not counted as a disk.
    put(dir + "/disk1.img.tmp", "not an image");
    put(dir + "/binlog", "12345");
    if (!c.state.empty()) put(dir + "/state", c.state);
  }
  // Not agents: a stray file, a link, the run marker of a stopped server.
  put(opts_.dir + "/notes.txt", "x");
  // A link named like an agent must not be listed, which, with the stray file and the marker, is
  // why exactly five rows are expected.
  ASSERT_EQ(0, symlink("/tmp", (opts_.dir + "/10.9.9.9").c_str()));
  // A leftover run marker alone must not make status report a running server.
  put(opts_.dir + "/.server", "anything");

  status_out_t s = status();
  ASSERT_EQ(0, s.rc) << s.err;
  EXPECT_EQ("server not running", s.server_line);
  EXPECT_EQ(5u, s.rows.size()) << s.out;
  for (auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::vector<std::string>& row = s.rows[c.agent];
    ASSERT_EQ(6u, row.size()) << s.out;
    EXPECT_EQ("1", row[kDisks]);
    EXPECT_EQ(c.bytes, row[kBytes]);
    EXPECT_EQ(c.last_block, row[kLastBlock]);
    EXPECT_EQ("no", row[kConnected]);
    EXPECT_EQ("5", row[kJournal]);
  }
}

// A state file whose count cannot be parsed is replaced by a count from zero: one 4096-byte block
// gives "4096", and the damage is logged.
TEST_F(StatusCommand, ServerCountsFromNowOverADamagedStateFile) {
  ASSERT_EQ(0, mkdir(opts_.dir.c_str(), 0700));
  ASSERT_EQ(0, mkdir((opts_.dir + "/127.0.0.1").c_str(), 0700));
  put(opts_.dir + "/127.0.0.1/state", std::string(kAgentStateHeader) + "\nbytes_received=zz\n");
  start();
  client_t c;
  ASSERT_TRUE(c.connect_to(server_->port));
  send_and_ack(&c, 0, 0, pattern_block(4096, 1));
  c.close_now();
  stop();
  EXPECT_EQ("4096", status().rows["127.0.0.1"][kBytes]);
  EXPECT_NE(std::string::npos, read_file(log_path_).find("state file of agent 127.0.0.1 is damaged"));
}

TEST(StatusCommandLine, UsageAndUnreadableDirectory) {
  TempDir tmp("bf-status");
  const std::string open_dir = tmp.path();
  // Mode 0777 makes the directory writable by group and others, which status refuses.
  ASSERT_EQ(0, chmod(open_dir.c_str(), 0777));
  struct {
    const char* name;
    std::vector<std::string> args;
    int rc;
    const char* err;
  } cases[] = {
      {"help", {"--help"}, kStatusPrinted, ""},
      {"no dir", {}, kStatusUsage, "--dir is required"},
      {"dir without value", {"--dir"}, kStatusUsage, "--dir needs a value"},
      {"unknown option", {"--dir", "/tmp", "--json"}, kStatusUsage, "unknown option '--json'"},
      {"missing dir", {"--dir", "/nonexistent/bf"}, kStatusUnreadable, "No such file"},
      {"dir writable by others", {"--dir", open_dir}, kStatusUnreadable, "writable by its group or by others"},
  };
  // The help case expects an empty error text, which find matches at 0, so any standard error
  // passes there.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_out_t s = run_status(c.args);
    EXPECT_EQ(c.rc, s.rc);
    EXPECT_NE(std::string::npos, s.err.find(c.err)) << s.err;
  }
}

}  // namespace
