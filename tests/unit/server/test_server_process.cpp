// The blockferry-server executable as a process: how it ends on each signal,
// under a file size limit and a descriptor limit such as a service manager
// sets, with a directory it must refuse, and beside `status` probes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/status_command.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

const char* server_exe() {
  // BF_SERVER_UNDER_TEST runs these tests against another build.
  const char* other = getenv("BF_SERVER_UNDER_TEST");
  return other != nullptr ? other : BF_SERVER_EXE;
}

// The executable in a child process with chosen resource limits; its log
// (stderr) in a file. The port is read from the log.
class server_process_t {
 public:
  ~server_process_t() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts it; `limits` are (resource, soft = hard) pairs set in the child.
  bool start(const std::string& log, std::vector<std::string> args,
             std::vector<std::pair<int, rlim_t>> limits = {}) {
    log_ = log;
    pid_ = fork();
    if (pid_ == 0) {
      for (auto& l : limits) {
        struct rlimit rl{l.second, l.second};
        setrlimit(l.first, &rl);
      }
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(server_exe()));
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
  }

  // The port it listens on, once it says so; -1 when it exits or stays silent.
  int port(int ms = 5000) {
    int port = -1;
    wait_for([&] {
      std::string text = read_file(log_);
      size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) port = atoi(text.c_str() + at + 23);
      return port > 0 || exited();
    }, ms);
    return port;
  }

  bool exited() {
    if (status_ >= 0) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      pid_ = -1;
      return true;
    }
    return false;
  }
  // The wait status once it ended (within `ms`), -1 otherwise.
  int wait_end(int ms = 10000) {
    wait_for([&] { return exited(); }, ms);
    return status_;
  }
  void signal(int sig) { kill(pid_, sig); }
  std::string log() { return read_file(log_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/images";
  }
  void TearDown() override {
  }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--dir", dir_, "--listen", "127.0.0.1:0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  TempDir tmp_{"bf-server"};
  std::string root_, dir_;
};

// SIGHUP and SIGQUIT stop the server as SIGTERM does: connections finish,
// every image is fsynced, status 0. A second SIGTERM stops waiting for what
// peers are owed (here an acknowledgement held back for ten minutes).
TEST_F(ServerProcess, StopSignalsEndWithTheFinalSync) {
  struct {
    const char* name;
    std::vector<int> signals;
    bool ack_held;
    const char* logged;
  } cases[] = {
      {"SIGHUP", {SIGHUP}, false, "signal 1 received, stopping"},
      {"SIGQUIT", {SIGQUIT}, false, "signal 3 received, stopping"},
      {"SIGTERM twice", {SIGTERM, SIGTERM}, true, "reason=server stopping: second stop request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_process_t p;
    std::vector<std::string> more;
    if (c.ack_held) more = {"--fault-ack-delay-ms", "600000"};
    ASSERT_TRUE(p.start(root_ + "/server-" + std::to_string(c.signals[0]) + "-" +
                            std::to_string(c.signals.size()) + ".log",
                        args(more)));
    int port = p.port();
    ASSERT_GT(port, 0) << p.log();
    client_t cl;
    ASSERT_TRUE(cl.connect_to(port));
    ASSERT_TRUE(cl.send_block(0, 0, std::string(4096, 'h')));
    if (c.ack_held) {
      ASSERT_TRUE(wait_for([&] { return p.log().find("stats") != std::string::npos ||
                                        p.log().find("agent=127.0.0.1") != std::string::npos; }));
      ASSERT_TRUE(wait_for([&] { return access((dir_ + "/127.0.0.1/disk0.img").c_str(), F_OK) == 0; }));
    } else {
      reply_record r{};
      ASSERT_EQ(1, cl.read_ack(&r));
    }
    p.signal(c.signals[0]);
    ASSERT_TRUE(wait_for([&] { return p.log().find("received, stopping") != std::string::npos; }));
    if (c.signals.size() > 1) {
      // The first stop waits for the held acknowledgement.
      EXPECT_EQ(-1, p.wait_end(300));
      p.signal(c.signals[1]);
    }
    int st = p.wait_end(3000);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << "status " << st << (st >= 0 && WIFSIGNALED(st) ? " (signal)" : "");
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_NE(std::string::npos, p.log().find(c.logged)) << p.log();
    EXPECT_NE(std::string::npos, p.log().find("summary blocks=1 ")) << p.log();
    std::filesystem::remove_all(dir_);
  }
}

// Under a file size limit a write past it fails (EFBIG) and closes only that
// connection; the server goes on.
TEST_F(ServerProcess, FileSizeLimitClosesOnlyThatConnection) {
  server_process_t p;
  ASSERT_TRUE(p.start(root_ + "/server.log", args(), {{RLIMIT_FSIZE, 4 << 20}}));
  int port = p.port();
  ASSERT_GT(port, 0) << p.log();
  client_t big;
  ASSERT_TRUE(big.connect_to(port, "127.0.0.2"));
  ASSERT_TRUE(big.send_block(0, 8 << 20, std::string(4096, 'b')));
  EXPECT_TRUE(big.closed_by_peer());
  EXPECT_TRUE(wait_for([&] { return p.log().find("File too large") != std::string::npos; })) << p.log();
  client_t small;
  ASSERT_TRUE(small.connect_to(port));
  ASSERT_TRUE(small.send_block(0, 0, std::string(4096, 's')));
  reply_record r{};
  EXPECT_EQ(1, small.read_ack(&r));
  p.signal(SIGTERM);
  int st = p.wait_end();
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(0, WEXITSTATUS(st));
}

// One agent writing to ever more device numbers under a low descriptor
// limit: it cannot take the descriptors others need to connect and write.
TEST_F(ServerProcess, OneAgentCannotTakeEveryDescriptor) {
  server_process_t p;
  ASSERT_TRUE(p.start(root_ + "/server.log", args({"--max-connections", "32", "--max-devices", "4096"}),
                      {{RLIMIT_NOFILE, 160}}));
  int port = p.port();
  ASSERT_GT(port, 0) << p.log();
  client_t greedy;
  ASSERT_TRUE(greedy.connect_to(port, "127.0.0.3"));
  for (int devno = 0; devno < 300; devno++) {
    if (!greedy.send_block(devno, 0, std::string(512, 'g'))) break;
    reply_record r{};
    if (greedy.read_ack(&r, 2000) != 1) break;
  }
  // Others still connect, and their blocks land.
  for (const char* source : {"127.0.0.1", "127.0.0.4", "127.0.0.5"}) {
    SCOPED_TRACE(source);
    client_t other;
    ASSERT_TRUE(other.connect_to(port, source));
    ASSERT_TRUE(other.send_block(0, 0, std::string(4096, 'o')));
    reply_record r{};
    EXPECT_EQ(1, other.read_ack(&r, 5000)) << p.log().substr(p.log().size() > 2000 ? p.log().size() - 2000 : 0);
  }
  p.signal(SIGTERM);
  int st = p.wait_end();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(0, WEXITSTATUS(st));
}

// A directory others may write into is refused: status 1 and the reason.
TEST_F(ServerProcess, UnsafeDirectoryIsRefusedWithStatus1) {
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  server_process_t p;
  ASSERT_TRUE(p.start(root_ + "/server.log", args()));
  int st = p.wait_end();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(1, WEXITSTATUS(st));
  EXPECT_NE(std::string::npos, p.log().find("is writable by its group or by others (mode 0777)")) << p.log();
}

}  // namespace

namespace {

// `blockferry-server status --dir DIR` as a process: its output and exit status.
std::string status_of(const std::string& dir, int* rc) {
  std::string cmd = std::string(server_exe()) + " status --dir '" + dir + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = f != nullptr ? pclose(f) : -1;
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A server killed outright cannot write "not connected": its last state
// file still says connected, and status must not believe it.
TEST_F(ServerProcess, StatusAfterAKilledServerShowsNothingConnected) {
  server_process_t p;
  ASSERT_TRUE(p.start(root_ + "/server-kill.log", args({"--state-interval-ms", "20"})));
  int port = p.port();
  ASSERT_GT(port, 0) << p.log();
  client_t c;
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(c.send_block(0, 0, pattern_block(4096, 1)));
  reply_record r{};
  ASSERT_EQ(1, c.read_ack(&r));
  int rc = -1;
  std::string out;
  EXPECT_TRUE(wait_for([&] {
    out = status_of(dir_, &rc);
    return out.find(" yes ") != std::string::npos;
  })) << out;
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, out.find("server running pid=")) << out;

  p.signal(SIGKILL);
  p.wait_end();
  EXPECT_NE(std::string::npos, read_file(dir_ + "/127.0.0.1/state").find("connected=1"));
  out = status_of(dir_, &rc);
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, out.find("server not running")) << out;
  EXPECT_EQ(std::string::npos, out.find(" yes ")) << out;
  EXPECT_NE(std::string::npos, out.find("4096")) << out;

  // And a new server starts on the directory: the lock died with the process.
  server_process_t again;
  ASSERT_TRUE(again.start(root_ + "/server-again.log", args()));
  EXPECT_GT(again.port(), 0) << again.log();
  again.signal(SIGTERM);
  EXPECT_EQ(0, again.wait_end());
}

// `status` run over and over (here in this process, as often as it can)
// while servers start and stop on the same directory: no start is refused.
TEST_F(ServerProcess, StatusInALoopNeverKeepsAServerFromStarting) {
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  std::atomic<bool> done{false};
  std::atomic<int> probes{0};
  std::thread status([&] {
    FILE* sink = fopen("/dev/null", "w");
    std::string dir = dir_;
    while (!done) {
      char name[] = "status", opt[] = "--dir";
      char* argv[] = {name, opt, &dir[0], nullptr};
      status_main(3, argv, sink, sink);
      probes++;
    }
    fclose(sink);
  });
  const int kStarts = 60;
  int started = 0;
  std::string refused;
  for (int i = 0; i < kStarts; i++) {
    server_process_t p;
    ASSERT_TRUE(p.start(root_ + "/server-" + std::to_string(i) + ".log", args()));
    // Stopped once it handles signals: its start-up line is the last.
    if (p.port() > 0 && wait_for([&] { return p.log().find("server started") != std::string::npos; })) {
      started++;
      p.signal(SIGTERM);
      EXPECT_EQ(0, p.wait_end());
    } else if (refused.empty()) {
      refused = p.log();
    }
  }
  done = true;
  status.join();
  EXPECT_GT(probes.load(), kStarts);
  EXPECT_EQ(kStarts, started) << refused;
}

}  // namespace
