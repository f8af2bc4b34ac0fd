// Runs the real agent executable as a child process: a copy of it in a
// temporary bin/ directory (so data.db and user.json sit beside it) with its
// working directory in run/ (where the dated log goes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/run_state.h"
#include "agent/entry.h"
#include "bf_version.h"
#include "agent/inventory/disk_list.h"
#include "support/ledger_lock.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

// Passed to posix_spawn, so the agent runs with this test process's environment.
extern char** environ;

namespace {

// Filled by AgentProcess::run: out and err hold everything read from the child's two pipes before
// it ended or was killed.
struct run_result_t {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Standard output without the disk inventory's own lines about disks it cannot
// open or measure ("open error: -1", "ioctl error "), which depend on the host.
std::string without_inventory_noise(const std::string& out) {
  // A line is dropped only when a prefix matches at its very start, since rfind with position 0
  // checks only there. Each kept line gets "\n" back, so output without a final newline gains one.
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.rfind("open error: ", 0) == 0 || line.rfind("ioctl error ", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs `sql` on the ledger file from the test's own connection; "" or the
// first column of the last row.
std::string db(const std::string& path, const std::string& sql) {
  // Each call opens its own connection, so the agent's connection is never shared. sqlite3_open
  // creates a missing file, which is how tests seed a ledger before the agent has run.
  sqlite3* h = nullptr;
  std::string out;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &h));
  // Runs once per result row and overwrites out each time, so only the last row's first column
  // remains; a NULL column becomes "".
  auto cb = [](void* ctx, int, char** v, char**) -> int {
    *static_cast<std::string*>(ctx) = v[0] ? v[0] : "";
    return 0;
  };
  char* err = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, sql.c_str(), cb, &out, &err)) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
  return out;
}

// Disks the agent lists on this machine.
size_t disk_count() {
  // Uses the same query_disks as the agent, so the manifest test compares against this host's
  // disks rather than a fixed number. The caller frees each entry.
  std::vector<disk_info_t*> disks;
  testing::internal::CaptureStdout();  // "open error" for disks closed to us
  query_disks(disks);
  testing::internal::GetCapturedStdout();
  size_t n = disks.size();
  for (disk_info_t* d : disks) free(d);
  return n;
}

// The T_BLOCK layout used to seed ledgers. In the tests, ACK is 1 or 0 and REMOTE_ID holds the
// server address a row belongs to.
const char kSchema[] =
    "CREATE TABLE T_BLOCK(ID INTEGER PRIMARY KEY AUTOINCREMENT,DEVNO INTEGER NOT NULL,OFFSET "
    "INTEGER NOT NULL,SIZE INTEGER NOT NULL,ACK INTEGER NOT NULL,HASH TEXT NOT NULL,REMOTE_ID "
    "TEXT NOT NULL);";

// Runs a private copy of the agent so that data.db and user.json resolve beside the executable in
// bin/. The working directory is run/, so a ledger appearing there would show the path followed
// the working directory instead.
class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path();
    bin_ = base_ + "/bin";
    run_ = base_ + "/run";
    ASSERT_EQ(0, mkdir(bin_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(run_.c_str(), 0755));
    exe_ = bin_ + "/blockferry";
    // The copy is written through a scoped ofstream, so it is flushed and closed before chmod and
    // before spawning; Linux refuses to execute a file still open for writing.
    std::ifstream src(BF_AGENT_EXE, std::ios::binary);
    ASSERT_TRUE(src.good()) << BF_AGENT_EXE;
    {
      std::ofstream dst(exe_, std::ios::binary);
      dst << src.rdbuf();
    }
    ASSERT_EQ(0, chmod(exe_.c_str(), 0755));
  }
  std::string ledger() const { return bin_ + "/data.db"; }
  // The name is today's date. A run crossing midnight could write a file under the other date,
  // which is why the first test accepts either.
  std::string log_path() const { return run_ + "/" + today() + ".log"; }
  void write_settings(const std::string& json) {
    std::ofstream(bin_ + "/user.json") << json;
  }

  // Spawns the agent with stdout and stderr on pipes and its working directory in run/. It then
  // drains both pipes until each reaches end of file or 30 seconds pass. The pipes are O_CLOEXEC,
  // so only the dup2 copies reach the child. The parent closes its write ends right after
  // spawning, or read would never see end of file.
  run_result_t run(std::vector<std::string> args) {
    run_result_t r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, run_.c_str());
    std::vector<char*> argv = {const_cast<char*>(exe_.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc == 0) {
      // Reading both pipes together keeps the child from blocking on a full stderr pipe while the
      // test waits on stdout.
      struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
      std::string* sinks[2] = {&r.out, &r.err};
      int open_fds = 2;
      time_t deadline = time(nullptr) + 30;  // a hung agent fails the test instead of the run
      while (open_fds > 0 && time(nullptr) < deadline) {
        if (poll(fds, 2, 1000) < 0) break;
        for (int i = 0; i < 2; i++) {
          // POLLHUP is accepted because a closed pipe can report hang-up without POLLIN. Read then
          // returns 0, and setting the descriptor to -1 makes poll ignore it from then on.
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
          char buf[4096];
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
          } else {
            fds[i].fd = -1;
            open_fds--;
          }
        }
      }
      // A child still holding a pipe at the deadline is killed so waitpid cannot hang; its status
      // then stays -1.
      if (open_fds > 0) kill(pid, SIGKILL);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
      r.out = without_inventory_noise(r.out);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }

  TempDir tmp_{"bf_entry"};
  std::string base_, bin_, run_, exe_;
};

}  // namespace

// With no arguments the agent prints its hint and exits 0, yet it has already created its log and
// ledger. The ledger sits in bin/ and never in run/, and no T_BLOCK table is made.
TEST_F(AgentProcess, NoArgumentCreatesLogAndLedgerThenExitsZero) {
  std::string before = today();
  run_result_t r = run({});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("need a ip or command\n", r.out);
  EXPECT_EQ("", r.err);
  std::string after = today();
  EXPECT_TRUE(exists(run_ + "/" + before + ".log") || exists(run_ + "/" + after + ".log"));
  EXPECT_TRUE(exists(ledger()));
  EXPECT_FALSE(exists(run_ + "/data.db"));
  // A one-shot command never creates the table.
  EXPECT_EQ("0", db(ledger(), "SELECT count(*) FROM sqlite_master WHERE name='T_BLOCK'"));
}

// The ledger is deleted before each case, so every command starts on an empty ledger. There, query
// prints 0 and sentbytes prints -1. A word that is neither a command nor a literal address exits
// 1, including a host name, a wrong-case command and an address with a stray quote.
TEST_F(AgentProcess, OneShotCommandsOnAFreshLedger) {
  struct {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;  // substring of standard error ("" for none at all)
  } cases[] = {
      {{"begin_session"}, 0, "", ""},
      {{"query"}, 0, "0\n", ""},
      {{"sentbytes"}, 0, "-1\n", ""},
      {{"end_session"}, 0, "", ""},
      {{"example.invalid"}, 1, "", "neither a command nor a literal IPv4 or IPv6"},
      {{"Check"}, 1, "", "neither a command"},
      {{"10.0.0.5'"}, 1, "", "neither a command"},
      {{"fe80::zz", "incremental"}, 1, "", "neither a command"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    unlink(ledger().c_str());
    run_result_t r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    // An empty expected err requires stderr to be wholly empty; otherwise it need only contain the
    // substring.
    if (*c.err)
      EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    else
      EXPECT_EQ("", r.err);
  }
  // The log is read once after the loop, so these lines may come from any of the runs, all of
  // which append to the same dated file.
  EXPECT_NE(std::string::npos, read_file(log_path()).find("-| end session done\n"));
  EXPECT_NE(std::string::npos, read_file(log_path()).find("-| get_sent_block_size error\n"));
}

// With snapshots skipped nothing is built or loaded: the checks pass at once
// and the size commands print numbers only.
TEST_F(AgentProcess, CommandsSucceedWithSnapshotsSkipped) {
  // allow_skip_snap in user.json makes these commands skip snapshots. Every output character must
  // be a digit or a newline, so any stray text fails the case.
  write_settings(R"({"allow_skip_snap": true})");
  for (const char* word : {"check", "env_check", "query_disk_size", "query_disk_total_bytes"}) {
    SCOPED_TRACE(word);
    run_result_t r = run({word});
    EXPECT_EQ(0, r.status) << r.err;
    for (char ch : r.out) EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch)) || ch == '\n') << r.out;
  }
}

// The two rows belong to different servers, one acknowledged and one not; one end_session must
// delete both.
TEST_F(AgentProcess, EndSessionClearsEveryRowOfEveryServer) {
  db(ledger(), std::string(kSchema) +
                   "INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, REMOTE_ID) VALUES "
                   "(0, 0, 8388608, 1, '1', '10.0.0.5'), (0, 0, 8388608, 0, '2', '10.0.0.6');");
  run_result_t r = run({"end_session"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("0", db(ledger(), "SELECT count(*) FROM T_BLOCK"));
  EXPECT_NE(std::string::npos, read_file(log_path()).find("end_session_func:"));
}

// WAL mode lets the test and the agent open the file together. The holder keeps an exclusive
// transaction open for the whole run, so the agent's delete cannot go through. It must exit 1,
// leave the row and log no success.
TEST_F(AgentProcess, EndSessionFailsWhenRowsCannotBeDeleted) {
  db(ledger(), std::string(kSchema) +
                   "PRAGMA journal_mode=WAL;INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, "
                   "REMOTE_ID) VALUES (0, 0, 8388608, 1, '1', '10.0.0.5');");
  LedgerLock holder(ledger(), "BEGIN EXCLUSIVE");
  run_result_t r = run({"end_session"});
  holder.release();
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("end_session failed")) << r.err;
  EXPECT_EQ("1", db(ledger(), "SELECT count(*) FROM T_BLOCK"));
  EXPECT_EQ(std::string::npos, read_file(log_path()).find("end session done"));
}

// Only ACK 1 rows count, across both servers: 8388608 + 4096 = 8392704. The third row has ACK 0
// and is left out. query still prints 0 with rows present.
TEST_F(AgentProcess, SentbytesSumsAcknowledgedRowsOfEveryServerAndQueryStaysZero) {
  db(ledger(), std::string(kSchema) +
                   "INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, REMOTE_ID) VALUES "
                   "(0, 0, 8388608, 1, '1', '10.0.0.5'), (0, 8388608, 4096, 1, '2', '10.0.0.6'),"
                   "(1, 0, 8388608, 0, '3', '10.0.0.5');");
  run_result_t r = run({"sentbytes"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("8392704\n", r.out);
  r = run({"query"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("0\n", r.out);
  EXPECT_NE(std::string::npos, read_file(log_path()).find("-| get_sent_block_size done\n"));
}

// A transfer must not start on a ledger it cannot clean: rows left
// unacknowledged would hold the end of the run forever.
TEST_F(AgentProcess, TransferStopsWhenTheLedgerStaysLocked) {
  write_settings(R"({"allow_skip_snap": true})");
  db(ledger(), std::string(kSchema) +
                   "PRAGMA journal_mode=WAL;INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, "
                   "REMOTE_ID) VALUES (0, 0, 8388608, 0, '1', '10.0.0.6');");
  LedgerLock holder(ledger());
  run_result_t r = run({"127.0.0.1"});
  holder.release();
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("the ledger (data.db) cannot be written")) << r.err;
  std::string log = read_file(log_path());
  EXPECT_NE(std::string::npos, log.find("DELETE of other servers' rows failed (attempt 5 of 5)"));
  EXPECT_NE(std::string::npos, log.find("stopping before the transfer starts"));
  EXPECT_EQ(std::string::npos, log.find("connect to 127.0.0.1"));
  EXPECT_EQ("1", db(ledger(), "SELECT count(*) FROM T_BLOCK"));
}

// The manifest is read by a program: only JSON lines on standard output.
TEST_F(AgentProcess, ManifestListsDisksAndNewestAcknowledgedRows) {
  // Two acknowledged rows share device 0, offset 0 and server. Only the newer one, id 2 with hash
  // "255", is listed, and the unacknowledged row is not. The xxh64 field shows the hash as sixteen
  // hex digits, so 255 becomes 00000000000000ff.
  db(ledger(), std::string(kSchema) +
                   "INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, REMOTE_ID) VALUES "
                   "(0, 0, 8388608, 1, '1', '10.0.0.5'), (0, 0, 8388608, 1, '255', '10.0.0.5'),"
                   "(0, 8388608, 8388608, 0, '3', '10.0.0.5');");
  run_result_t r = run({"manifest"});
  EXPECT_EQ(0, r.status) << r.err;
  std::istringstream lines(r.out);
  std::string line, blocks;
  int disks = 0;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ("{\"type\":\"manifest\",\"version\":1}", line);
  while (std::getline(lines, line)) {
    ASSERT_EQ('{', line[0]) << line;
    if (line.find("\"type\":\"disk\"") != std::string::npos) disks++;
    if (line.find("\"type\":\"block\"") != std::string::npos) blocks += line + "\n";
  }
  // disk_count lists disks from this test process, so the count matches only if both processes can
  // see the same disks.
  EXPECT_EQ(static_cast<int>(disk_count()), disks);
  EXPECT_EQ("{\"type\":\"block\",\"devno\":0,\"offset\":0,\"length\":8388608,"
            "\"xxh64\":\"00000000000000ff\",\"id\":2,\"server\":\"10.0.0.5\"}\n",
            blocks);
}

TEST_F(AgentProcess, ForgetDeletesTheListedPositionsOnly) {
  // The list names two positions with a blank line between them that must be skipped. The rows at
  // device 0 offset 8388608 and device 1 offset 0 go, leaving only hash "1".
  db(ledger(), std::string(kSchema) +
                   "INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, REMOTE_ID) VALUES "
                   "(0, 0, 8388608, 1, '1', '10.0.0.5'), (0, 8388608, 8388608, 1, '2', '10.0.0.5'),"
                   "(1, 0, 4096, 1, '3', '10.0.0.5');");
  std::string list = base_ + "/repair.jsonl";
  write_file(list,
             "{\"type\":\"block\",\"devno\":0,\"offset\":8388608,\"length\":8388608}\n"
             "\n{\"type\":\"block\",\"devno\":1,\"offset\":0,\"length\":4096}\n");
  run_result_t r = run({"forget", list});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("forgot 2 ledger row(s) at 2 position(s)\n", r.out);
  EXPECT_EQ("1", db(ledger(), "SELECT group_concat(HASH) FROM T_BLOCK"));
}

// The negative offset on the second line rejects the whole list, so even the valid first line
// forgets nothing. A missing file and a missing argument also exit 1.
TEST_F(AgentProcess, ForgetRefusesABadListAndForgetsNothing) {
  db(ledger(), std::string(kSchema) +
                   "INSERT INTO T_BLOCK (DEVNO, OFFSET, SIZE, ACK, HASH, REMOTE_ID) VALUES "
                   "(0, 0, 8388608, 1, '1', '10.0.0.5');");
  std::string list = base_ + "/repair.jsonl";
  write_file(list,
             "{\"type\":\"block\",\"devno\":0,\"offset\":0,\"length\":8388608}\n"
             "{\"type\":\"block\",\"devno\":0,\"offset\":-8,\"length\":8388608}\n");
  run_result_t r = run({"forget", list});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("line 2: no valid offset; nothing forgotten")) << r.err;
  r = run({"forget", base_ + "/missing"});
  EXPECT_EQ(1, r.status);
  r = run({"forget"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("1", db(ledger(), "SELECT count(*) FROM T_BLOCK"));
}

// Installed under /opt and run by any user from any directory: nothing is
// written, no disk is looked at.
TEST_F(AgentProcess, VersionAndHelpTouchNothing) {
  // After both runs, neither the dated log in run/ nor the ledger in bin/ may exist.
  run_result_t r = run({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string("blockferry ") + BF_VERSION + "\n", r.out);
  r = run({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("usage: blockferry <server-ip>"));
  struct stat st;
  EXPECT_NE(0, stat(log_path().c_str(), &st)) << "no log file";
  EXPECT_NE(0, stat(ledger().c_str(), &st)) << "no ledger";
}

// set_server_address parses a literal IPv4 or IPv6 address, with an IPv6 scope suffix allowed. It
// sets port 3389 in network order in dest4 or dest6. Even after a rejected string dest_ptr stays
// non-null, with the family each case lists.
TEST(EntryArgs, ServerAddressFamily) {
  struct { const char* addr; int rc; int family; } cases[] = {
      {"10.0.0.5", 0, AF_INET},
      {"::1", 0, AF_INET6},
      {"fe80::1%eth0", 0, AF_INET6},
      {"example.com", UV_EINVAL, AF_INET},
      {"10.0.0.5:3389", UV_EINVAL, AF_INET6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(c.rc, set_server_address(c.addr));
    ASSERT_NE(nullptr, dest_ptr);
    EXPECT_EQ(c.family, dest_ptr->sa_family);
    if (c.rc == 0 && c.family == AF_INET) {
      EXPECT_EQ(htons(3389), dest4.sin_port);
    }
    if (c.rc == 0 && c.family == AF_INET6) {
      EXPECT_EQ(htons(3389), dest6.sin6_port);
    }
  }
}

// wants_incremental returns 1 only for exactly three words whose third is "incremental" in lower
// case. An extra word, a different word, different case or no third word all give 0.
TEST(EntryArgs, IncrementalOnlyAsTheSingleSecondWord) {
  struct { std::vector<const char*> args; int expected; } cases[] = {
      {{"blockferry", "10.0.0.5", "incremental"}, 1},
      {{"blockferry", "10.0.0.5", "incremental", "extra"}, 0},
      {{"blockferry", "10.0.0.5", "full"}, 0},
      {{"blockferry", "10.0.0.5", "Incremental"}, 0},
      {{"blockferry", "10.0.0.5"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(c.expected, wants_incremental(static_cast<int>(argv.size()), argv.data()));
  }
}
