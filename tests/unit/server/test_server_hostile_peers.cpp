// The server against peers that abuse it, over loopback: each test plays an
// attacker (planted links, bare connections, absurd device numbers, bytes
// that fill the disk, slow frames, storms of control commands, overlapping
// writes, addresses not allowed) against a running server, then checks the
// server's state and that a well-behaved client is still served.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cinttypes>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/control_commands.h"
#include "server/agent_state_file.h"
#include "server/agent_store.h"
#include "server/connection.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

const int kKiB = 1024;
const int kMiB = 1 << 20;

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The agents' directories in the root: every entry but the run marker.
std::vector<std::string> agent_entries(const std::string& root) {
  std::vector<std::string> out = entries(root);
  out.erase(std::remove(out.begin(), out.end(), kRunMarkerName), out.end());
  return out;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Descriptors of this process (the server runs in it) open on files under `dir`.
int descriptors_under(const std::string& dir) {
  int n = 0;
  for (const std::string& fd : entries("/proc/self/fd")) {
    char target[4096];
    ssize_t len = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).compare(0, dir.size() + 1, dir + "/") == 0) n++;
  }
  return n;
}

// The server's end of the loopback connection whose client end is
// `client_fd` (the server runs in this process); -1 when none is found.
int server_end_of(int client_fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (const std::string& name : entries("/proc/self/fd")) {
    int fd = atoi(name.c_str());
    sockaddr_in peer{};
    len = sizeof peer;
    if (fd == client_fd || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
      continue;
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) return fd;
  }
  return -1;
}

std::string frame_len(uint32_t len) {
  uint32_t be = htonl(len);
  return std::string(reinterpret_cast<char*>(&be), 4);
}

class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    log_path_ = root_ + "/server.log";
    ASSERT_EQ(0, server_log_open(log_path_.c_str()));
    opts_.dir = root_ + "/images";
    opts_.binlog_interval_ms = 600000;
    opts_.min_free_space = 0;  // the test machine's free space is not the point, unless it is
  }

  void TearDown() override {
    if (rec_) rec_->release_syncs();  // a failed test may leave them held
    server_.reset();
    rec_.reset();
    server_log_close();
    // directories a test left unreadable must not stop the removal when not run as root
    (void)system(("chmod -R u+rwx '" + root_ + "' 2>/dev/null").c_str());
  }

  void start() {
    server_ = std::make_unique<running_server_t>();
    ASSERT_EQ(0, server_->start(opts_));
  }
  void stop() {
    if (rec_) rec_->release_syncs();
    server_->stop();
    EXPECT_EQ(0, server_->loop_close_rc);
  }

  std::string log() { return read_file(log_path_); }
  bool log_has(const std::string& text, int ms = 5000) {
    return wait_for([&] { return log().find(text) != std::string::npos; }, ms);
  }
  void connect(client_t* c, const char* source = nullptr) { ASSERT_TRUE(c->connect_to(server_->port, source)); }
  // A block from `source` that must be acknowledged.
  void served(const char* source, int64_t offset = 0) {
    client_t c;
    connect(&c, source);
    ASSERT_TRUE(c.send_block(0, static_cast<uint64_t>(offset), std::string(4096, 'w')));
    reply_record r{};
    ASSERT_EQ(1, c.read_ack(&r, 10000)) << source << " was not served";
    EXPECT_EQ(offset, r.offset);
  }

  TempDir tmp_{"bf-server"};
  std::string root_, log_path_;
  server_options_t opts_;
  std::unique_ptr<storage_recorder_t> rec_;
  std::unique_ptr<running_server_t> server_;
};

// A local user who could write into the directory plants links (or other
// kinds of entries) where the server will open an agent's files: nothing is
// followed, nothing outside is written, the block is refused, and other
// agents go on.
TEST_F(HostilePeers, PlantedLinksAndEntriesAreNeverFollowed) {
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  const std::string victim = outside + "/victim";
  struct {
    const char* name;
    std::function<void(const std::string& agent_dir)> plant;
    const char* reason;
  } cases[] = {
      {"image is a symbolic link",
       [&](const std::string& d) { ASSERT_EQ(0, symlink(victim.c_str(), (d + "/disk0.img").c_str())); },
       "127.0.3.1/disk0.img is a symbolic link"},
      {"journal is a symbolic link",
       [&](const std::string& d) { ASSERT_EQ(0, symlink(victim.c_str(), (d + "/binlog").c_str())); },
       "127.0.3.2/binlog is a symbolic link"},
      {"agent directory is a symbolic link",
       [&](const std::string& d) {
         ASSERT_EQ(0, rmdir(d.c_str()));
         ASSERT_EQ(0, symlink(outside.c_str(), d.c_str()));
       },
       "127.0.3.3 is a symbolic link"},
      {"image is a hard link",
       [&](const std::string& d) { ASSERT_EQ(0, link(victim.c_str(), (d + "/disk0.img").c_str())); },
       "127.0.3.4/disk0.img has 2 hard links"},
      {"image is a FIFO",
       [&](const std::string& d) { ASSERT_EQ(0, mkfifo((d + "/disk0.img").c_str(), 0600)); },
       "127.0.3.5/disk0.img is not a regular file"},
  };
  ASSERT_EQ(0, mkdir(opts_.dir.c_str(), 0700));
  start();
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "precious");
    const std::string address = "127.0.3." + std::to_string(++n);
    const std::string agent_dir = opts_.dir + "/" + address;
    ASSERT_EQ(0, mkdir(agent_dir.c_str(), 0700));
    c.plant(agent_dir);
    client_t bad;
    connect(&bad, address.c_str());
    ASSERT_TRUE(bad.send_block(0, 0, std::string(4096, 'x')));
    EXPECT_TRUE(bad.closed_by_peer());
    EXPECT_TRUE(log_has(c.reason)) << log();
    EXPECT_EQ("precious", read_file(victim));
    EXPECT_EQ(std::vector<std::string>{"victim"}, entries(outside));
    served("127.0.0.1", n * 4096);
  }
  stop();
}

// The root must be the server's own and closed to others; what the server
// makes in it is readable by its user only, whatever the umask.
TEST_F(HostilePeers, RootDirectoryMustBePrivateAndReplicasAreMadePrivate) {
  struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* reason;  // null: starts
  } roots[] = {
      {"writable by its group", 0770, 0, "is writable by its group or by others (mode 0770)"},
      {"writable by others", 0703, 0, "is writable by its group or by others (mode 0703)"},
      {"another user's", 0700, 65534, "is owned by uid 65534, not by this server's user"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  for (auto& r : roots) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(0, mkdir(opts_.dir.c_str(), 0700));
    ASSERT_EQ(0, chmod(opts_.dir.c_str(), r.mode));
    ASSERT_EQ(0, chown(opts_.dir.c_str(), r.owner, static_cast<gid_t>(-1)));
    uv_loop_t loop;
    uv_loop_init(&loop);
    server_t* srv = server_new();
    std::string error;
    opts_.listen = {{"127.0.0.1", 0}};
    EXPECT_EQ(-1, server_start(srv, &loop, opts_, false, &error));
    EXPECT_NE(std::string::npos, error.find(r.reason)) << error;
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(0, uv_loop_close(&loop));
    server_free(srv);
    ASSERT_EQ(0, rmdir(opts_.dir.c_str()));
  }

  // A fresh root under umask 0: everything the server makes is 0700 / 0600.
  mode_t old = umask(0);
  start();
  served("127.0.0.1");
  stop();
  umask(old);
  struct {
    std::string path;
    mode_t mode;
  } made[] = {{opts_.dir, 0700}, {opts_.dir + "/127.0.0.1", 0700},
              {opts_.dir + "/127.0.0.1/disk0.img", 0600}, {opts_.dir + "/127.0.0.1/binlog", 0600}};
  for (auto& m : made) {
    SCOPED_TRACE(m.path);
    struct stat st;
    ASSERT_EQ(0, stat(m.path.c_str(), &st));
    EXPECT_EQ(m.mode, st.st_mode & 07777);
  }
}

// Connections that never send a valid block leave no directory behind, and
// their agents' records go with their last connection.
TEST_F(HostilePeers, BareConnectionsLeaveNothingBehind) {
  start();
  for (int i = 0; i < 200; i++) {
    client_t c;
    std::string source = "127.0.4." + std::to_string(1 + i);
    connect(&c, source.c_str());
    if (i % 2) {
      ASSERT_TRUE(c.send_raw("\0\0\0\x05" "abcde", 9));  // a block message that does not decode
    }
  }
  served("127.0.0.1");
  EXPECT_TRUE(log_has("images synced agent=127.0.0.1"));
  EXPECT_TRUE(wait_for([&] { return count_of(log(), "connection closed") >= 201; }));
  stop();
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, agent_entries(opts_.dir));
  // Every record was dropped once its connections were gone.
  EXPECT_NE(std::string::npos, log().find(" agents=0 ")) << log();
}

// Blocks over a limit are refused before anything is created for them; the
// refusal names the agent; others are not affected.
TEST_F(HostilePeers, BlocksOverTheLimitsAreRefused) {
  struct {
    const char* name;
    void (*set)(server_options_t* o);
    int devno;
    uint64_t offset;
    const char* reason;
  } cases[] = {
      {"image size", [](server_options_t* o) { o->max_image_size = int64_t{1} << 30; }, 0,
       (uint64_t{1} << 30) - 100, "past the largest image allowed (1073741824 bytes)"},
      {"past the default largest image", [](server_options_t*) {}, 0, (uint64_t{1} << 46) + 4096,
       "past the largest image allowed (70368744177664 bytes)"},
      {"device number", [](server_options_t* o) { o->max_devices = 4; }, 4, 0,
       "device number 4 over the limit of 4 devices per agent"},
      {"free space", [](server_options_t* o) { o->min_free_space = int64_t{1} << 60; }, 0, 0,
       "under the floor of 1152921504606846976"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_options_t saved = opts_;
    c.set(&opts_);
    start();
    client_t bad;
    connect(&bad, "127.0.0.5");
    ASSERT_TRUE(bad.send_block(c.devno, c.offset, std::string(4096, 'r')));
    EXPECT_TRUE(bad.closed_by_peer());
    EXPECT_TRUE(log_has("refused block of agent 127.0.0.5")) << log();
    EXPECT_TRUE(log_has(c.reason)) << log();
    // Nothing was made for it.
    EXPECT_NE(0, access((opts_.dir + "/127.0.0.5").c_str(), F_OK));
    if (std::string(c.name) != "free space") served("127.0.0.1");
    stop();
    opts_ = saved;
    std::filesystem::remove_all(opts_.dir);
    server_log_close();
    ASSERT_EQ(0, server_log_open(log_path_.c_str()));
  }
}

// A few hundred bytes on the wire make 8 MiB of data each (run-length
// encoded): one agent fills its quota, is refused, and another agent's
// blocks still land.
TEST_F(HostilePeers, QuotaStopsOneAgentFillingTheDisk) {
  opts_.agent_quota = 40 * kMiB;
  start();
  client_t filler;
  connect(&filler, "127.0.0.6");
  int acked = 0;
  size_t wire = 0;
  for (int i = 0; i < 10; i++) {
    encoded_block_t e{};
    std::string ones(8 * kMiB, '\x01');
    ASSERT_EQ(0, block_message_build(0, static_cast<int64_t>(i) * 8 * kMiB, ones.data(), 8 * kMiB, &e));
    wire += static_cast<size_t>(e.msg_size) + 4;
    bool sent = filler.send_frame(e.msg, static_cast<size_t>(e.msg_size));
    free(e.msg);
    reply_record r{};
    if (!sent || filler.read_ack(&r) != 1) break;
    acked++;
  }
  EXPECT_LT(wire, 10u * 4096);  // the attack is cheap...
  EXPECT_EQ(4, acked);          // ... but stops at the quota
  EXPECT_TRUE(log_has("quota of 41943040 bytes reached"));
  served("127.0.0.1");
  stop();
  struct stat st;
  ASSERT_EQ(0, stat((opts_.dir + "/127.0.0.6/disk0.img").c_str(), &st));
  EXPECT_LE(st.st_blocks * 512, 40 * kMiB);
}

// One agent writing to device numbers 0, 1, 2, ... keeps only a few images
// open; each image it wrote is still synced before its acknowledgement, and
// other agents are served.
TEST_F(HostilePeers, ManyDeviceNumbersKeepFewDescriptors) {
  opts_.open_images = 4;
  rec_ = std::make_unique<storage_recorder_t>();
  start();
  const std::string dir = opts_.dir + "/127.0.0.7";
  client_t c;
  connect(&c, "127.0.0.7");
  int most = 0;
  for (int devno = 0; devno < 64; devno++) {
    ASSERT_TRUE(c.send_block(devno, 0, pattern_block(4096, static_cast<unsigned>(devno))));
    reply_record r{};
    ASSERT_EQ(1, c.read_ack(&r)) << devno;
    most = std::max(most, descriptors_under(dir));
  }
  EXPECT_LE(most, 4 + 2);  // the images, the directory and the journal
  // Device number 64 is past the default limit.
  ASSERT_TRUE(c.send_block(64, 0, std::string(4096, 'd')));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(log_has("device number 64 over the limit of 64 devices per agent"));
  served("127.0.0.1");
  stop();
  // Every image holds its block and was synced (the evicted ones on the way out).
  std::set<std::string> synced;
  for (auto& e : rec_->events())
    if ((e.kind == storage_recorder_t::kDataSync || e.kind == storage_recorder_t::kSync) && e.rc == 0)
      synced.insert(e.path);
  for (int devno = 0; devno < 64; devno++) {
    SCOPED_TRACE(devno);
    const std::string img = dir + "/disk" + std::to_string(devno) + ".img";
    EXPECT_EQ(pattern_block(4096, static_cast<unsigned>(devno)), read_file(img));
    EXPECT_EQ(1u, synced.count(img));
  }
}

// Peers that announce large frames and then send nothing more: no one else
// waits for them, and they are closed once their frame's deadline passes;
// a connection that sends nothing at all goes after the idle timeout.
TEST_F(HostilePeers, SlowFramesDoNotStallOthersAndExpire) {
  opts_.memory_budget = 64 * kMiB;
  opts_.frame_timeout_s = 2;
  opts_.idle_timeout_s = 3;
  start();
  std::vector<std::unique_ptr<client_t>> holders;
  for (int i = 0; i < 10; i++) {
    holders.push_back(std::make_unique<client_t>());
    std::string source = "127.0.5." + std::to_string(1 + i);
    connect(holders.back().get(), source.c_str());
    ASSERT_TRUE(holders.back()->send_raw(frame_len(8 * kMiB).data(), 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holders.back()->send_raw("abc", 3));
  }
  client_t idle;
  connect(&idle, "127.0.0.8");
  // Ten frames of 8 MiB are more than the budget holds, and no byte of them
  // comes: the well-behaved client is served all the same.
  served("127.0.0.1");
  for (auto& h : holders) EXPECT_TRUE(h->closed_by_peer(8000));
  EXPECT_TRUE(log_has("reason=frame not complete 2 s after its length came"));
  EXPECT_TRUE(idle.closed_by_peer(8000));
  EXPECT_TRUE(log_has("reason=idle for 3 s"));
  served("127.0.0.1", 4096);
  stop();
}

// Stalled frames that hold the whole budget make room for a well-behaved
// client whose frame needs a large buffer: it waits only until a stalled
// frame has been given up, not until the frame deadline.
TEST_F(HostilePeers, StalledFramesMakeRoomForOthersWaitingForMemory) {
  opts_.memory_budget = 64 * kMiB;
  start();
  std::vector<std::unique_ptr<client_t>> holders;
  for (int i = 0; i < 10; i++) {
    holders.push_back(std::make_unique<client_t>());
    std::string source = "127.0.5." + std::to_string(1 + i);
    connect(holders.back().get(), source.c_str());
    ASSERT_TRUE(holders.back()->send_raw(frame_len(8 * kMiB).data(), 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holders.back()->send_raw("abc", 3));
  }
  client_t c;
  connect(&c, "127.0.0.1");
  ASSERT_TRUE(c.send_block(0, 0, pattern_block(kMiB, 3)));
  reply_record r{};
  EXPECT_EQ(1, c.read_ack(&r, 20000));  // the frame deadline is 60 s
  EXPECT_TRUE(log_has("reason=frame stalled while other connections wait for memory"));
  stop();
}

// One read full of ctlEndIncremental frames is taken a few at a time
// (--max-inflight), not all at once; every request is still answered.
TEST_F(HostilePeers, StormOfEndRequestsIsTakenAFewAtATime) {
  rec_ = std::make_unique<storage_recorder_t>();
  start();
  rec_->hold_syncs();
  client_t storm;
  connect(&storm, "127.0.0.9");
  ASSERT_TRUE(storm.send_block(0, 0, std::string(4096, 's')));
  // The block's sync is held: every request from here on waits behind it.
  ASSERT_TRUE(wait_for([&] { return rec_->syncs_waiting() > 0; }));
  const int kFrames = 2978;
  std::string burst;
  for (int i = 0; i < kFrames; i++) burst += frame_len(kCtlEndIncrementalSize) + std::string(kCtlEndIncremental, kCtlEndIncrementalSize);
  ASSERT_TRUE(storm.send_raw(burst.data(), burst.size()));
  ASSERT_TRUE(log_has("end of incremental run requested agent=127.0.0.9"));
  ASSERT_TRUE(wait_for([&] { return rec_->syncs_waiting() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The block and at most --max-inflight requests are in; the rest waits unread.
  EXPECT_LE(count_of(log(), "end of incremental run requested agent=127.0.0.9"), opts_.max_inflight);
  rec_->release_syncs();
  int durable = 0;
  reply_record r{};
  while (durable < kFrames && storm.read_reply(&r, 10000) == 1)
    if (r.type == kReplyDurable) durable++;
  EXPECT_EQ(kFrames, durable);
  served("127.0.0.1");
  stop();
}

// A peer that keeps connecting and leaving while its agent's files are
// synced costs no sync per departure: the departures share the sync queued
// behind the running one, and other agents go on.
TEST_F(HostilePeers, DisconnectStormSharesOneSync) {
  rec_ = std::make_unique<storage_recorder_t>();
  start();
  const std::string journal = opts_.dir + "/127.0.0.30/binlog";
  auto journal_fsyncs = [&] {
    int n = 0;
    for (auto& e : rec_->events()) n += e.kind == storage_recorder_t::kSync && e.path == journal;
    return n;
  };
  {
    client_t first;
    connect(&first, "127.0.0.30");
    ASSERT_TRUE(first.send_block(0, 0, std::string(4096, 'd')));
    reply_record r{};
    ASSERT_EQ(1, first.read_ack(&r, 10000));
    rec_->hold_syncs();
  }
  // Its departure's sync is held; every departure from here on comes while it runs.
  ASSERT_TRUE(wait_for([&] { return rec_->syncs_waiting() > 0; }));
  const int before = journal_fsyncs();
  const int kDepartures = 50;
  for (int i = 0; i < kDepartures; i++) {
    {
      client_t c;
      connect(&c, "127.0.0.30");
    }
    // One at a time: the address's connection limit is not the point here.
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "connection closed peer=127.0.0.30 ") == i + 2; }))
        << log();
  }
  rec_->release_syncs();
  served("127.0.0.1");
  ASSERT_TRUE(log_has("images synced agent=127.0.0.30"));
  // The held sync and the one all later departures share.
  EXPECT_LE(journal_fsyncs() - before, 2);
  stop();
}

// Jobs take turns between agents: an agent with a pile of block writes in
// work does not hold another agent's single block behind all of them.
TEST_F(HostilePeers, WorkerPoolIsSharedBetweenAgents) {
  rec_ = std::make_unique<storage_recorder_t>();
  rec_->set_write_delay_ms(20);
  start();
  std::vector<std::unique_ptr<client_t>> flood;
  for (int i = 0; i < 8; i++) {
    flood.push_back(std::make_unique<client_t>());
    connect(flood.back().get(), "127.0.0.10");
    for (int b = 0; b < 4; b++)
      ASSERT_TRUE(flood.back()->send_block(0, (i * 4 + b) * 64 * kKiB, pattern_block(64 * kKiB, b)));
  }
  ASSERT_TRUE(wait_for([&] { return rec_->writes_started() >= 2; }));
  uint64_t sent = rec_->mark("victim sends");
  served("127.0.0.1");
  // Writes of the flood that started after the victim's block came and
  // before its own write: at most a turn of the pool.
  const std::string victim_img = opts_.dir + "/127.0.0.1/disk0.img";
  uint64_t victim_start = 0;
  for (auto& e : rec_->events())
    if (e.kind == storage_recorder_t::kWrite && e.path == victim_img) victim_start = e.start;
  ASSERT_GT(victim_start, 0u);
  int overtook = 0;
  for (auto& e : rec_->events())
    if (e.kind == storage_recorder_t::kWrite && e.path != victim_img && e.start > sent && e.start < victim_start)
      overtook++;
  EXPECT_LE(overtook, 8) << "the victim's block waited behind the flood";
  for (auto& f : flood) {
    reply_record r{};
    for (int b = 0; b < 4; b++) ASSERT_EQ(1, f->read_ack(&r, 20000));
  }
  stop();
}

// Connections from one address beyond its limit are closed at once, with
// one log line however many come; other addresses are served.
TEST_F(HostilePeers, ConnectionsFromOneAddressAreLimited) {
  opts_.max_connections_per_address = 3;
  start();
  std::vector<std::unique_ptr<client_t>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<client_t>());
    connect(held.back().get(), "127.0.0.11");
  }
  for (int i = 0; i < 20; i++) {
    client_t extra;
    connect(&extra, "127.0.0.11");
    EXPECT_TRUE(extra.closed_by_peer());
  }
  EXPECT_TRUE(log_has("reason=too many connections from this address (limit 3)"));
  served("127.0.0.1");
  EXPECT_EQ(1, count_of(log(), "connection refused"));
  stop();
}

// --allow: other addresses are closed at accept, leave nothing, and are
// logged once for many.
TEST_F(HostilePeers, AddressesOutsideAllowAreClosedAtAccept) {
  cidr_t allowed;
  ASSERT_TRUE(parse_cidr("127.0.0.0/30", &allowed));  // 127.0.0.0 - 127.0.0.3
  opts_.allow = {allowed};
  start();
  for (int i = 0; i < 20; i++) {
    client_t other;
    connect(&other, "127.0.0.12");
    other.send_block(0, 0, std::string(100, 'o'));
    EXPECT_TRUE(other.closed_by_peer());
  }
  served("127.0.0.1");
  served("127.0.0.2");
  EXPECT_EQ(1, count_of(log(), "connection refused peer=127.0.0.12"));
  EXPECT_EQ(0, count_of(log(), "agent=127.0.0.12"));
  stop();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), agent_entries(opts_.dir));
  EXPECT_NE(std::string::npos, log().find("not_allowed=20"));
}

// An agent that shuts its sending side after its last block still gets the
// acknowledgements of what it sent.
TEST_F(HostilePeers, HalfClosedConnectionGetsItsAcknowledgements) {
  start();
  client_t c;
  connect(&c, "127.0.0.1");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c.send_block(0, static_cast<uint64_t>(i) * 64 * kKiB, pattern_block(64 * kKiB, i)));
  ASSERT_EQ(0, shutdown(c.fd, SHUT_WR));
  std::set<int64_t> acked;
  reply_record r{};
  while (c.read_ack(&r, 5000) == 1) acked.insert(r.offset);
  EXPECT_EQ((std::set<int64_t>{0, 64 * kKiB, 128 * kKiB}), acked);
  EXPECT_TRUE(log_has("reason=peer closed the connection"));
  stop();
}

// A peer that sends blocks but never reads its acknowledgements: once they
// fill the socket and wait with none taken for --reply-timeout-s, the
// connection is closed; others are served meanwhile.
TEST_F(HostilePeers, PeerThatNeverReadsItsRepliesIsClosed) {
  opts_.reply_timeout_s = 2;
  start();
  client_t deaf;
  ASSERT_TRUE(deaf.connect_to(server_->port, "127.0.0.40", 4096));
  ASSERT_TRUE(log_has("connection open peer=127.0.0.40 "));
  // Small socket buffers on both ends, so that a few hundred replies fill
  // them rather than the megabytes loopback would take.
  const int server_end = server_end_of(deaf.fd);
  ASSERT_GE(server_end, 0);
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  std::atomic<int> sent{0};
  // Zero blocks: small on the wire and holes on the image, so the replies
  // owed pile up fast. Sending fails once the server has closed.
  std::thread sender([&] {
    encoded_block_t e{};
    const std::string zeros(64 * kKiB, '\0');
    for (int i = 0; i < 1000000; i++) {
      if (block_message_build(0, static_cast<uint64_t>(i % 1024) * zeros.size(), zeros.data(),
                              static_cast<int>(zeros.size()), &e) != 0)
        return;
      bool ok = deaf.send_frame(e.msg, static_cast<size_t>(e.msg_size));
      free(e.msg);
      if (!ok) return;
      sent++;
    }
  });
  served("127.0.0.1");
  EXPECT_TRUE(log_has("reason=replies not read for 2 s", 60000)) << "blocks sent: " << sent.load();
  sender.join();
  served("127.0.0.1", 4096);
  stop();
}

// Two connections writing one range: whichever reaches the image last is
// also the last record of that range in the journal.
TEST_F(HostilePeers, OverlappingWritesReachImageAndJournalInOneOrder) {
  rec_ = std::make_unique<storage_recorder_t>();
  start();
  client_t a, b;
  connect(&a, "127.0.0.1");
  connect(&b, "127.0.0.1");
  const std::string first = pattern_block(64 * kKiB, 1), second = pattern_block(64 * kKiB, 2);
  rec_->delay_next_write_ms(300);
  ASSERT_TRUE(a.send_block(0, 0, first));
  ASSERT_TRUE(wait_for([&] { return rec_->writes_started() >= 1; }));
  ASSERT_TRUE(b.send_block(0, 0, second));
  reply_record r{};
  ASSERT_EQ(1, a.read_ack(&r));
  ASSERT_EQ(1, b.read_ack(&r));
  stop();
  const std::string img = read_file(opts_.dir + "/127.0.0.1/disk0.img");
  const std::string journal = read_file(opts_.dir + "/127.0.0.1/binlog");
  size_t last = journal.rfind(" 0 0 65536 ");
  ASSERT_NE(std::string::npos, last);
  char hash[17];
  snprintf(hash, sizeof hash, "%016" PRIx64, XXH64(img.data(), img.size(), 0));
  EXPECT_EQ(std::string(hash), journal.substr(last + 11, 16)) << journal;
}

// The journal keeps the newest record of each position, not the history:
// a block sent over and over leaves a journal of a few records, which is
// what each binlog report says.
TEST_F(HostilePeers, JournalStaysProportionalToItsPositions) {
  opts_.journal_compact_size = 4096;
  opts_.binlog_interval_ms = 100;
  start();
  client_t c;
  connect(&c, "127.0.0.1");
  std::string last0, last1;
  for (int i = 0; i < 300; i++) {
    last0 = pattern_block(512, static_cast<unsigned>(2 * i));
    last1 = pattern_block(512, static_cast<unsigned>(2 * i + 1));
    ASSERT_TRUE(c.send_block(0, 0, last0));
    ASSERT_TRUE(c.send_block(0, 512, last1));
    reply_record r{};
    ASSERT_EQ(1, c.read_ack(&r));
    ASSERT_EQ(1, c.read_ack(&r));
  }
  const std::string path = opts_.dir + "/127.0.0.1/binlog";
  ASSERT_TRUE(log_has("journal compacted agent=127.0.0.1"));
  EXPECT_LT(read_file(path).size(), 8192u);  // 600 records would be about 27 KB
  reply_record r{};
  int64_t reported = -1;
  for (int i = 0; i < 50 && reported < 0; i++)
    if (c.read_reply(&r, 2000) == 1 && r.type == kReplyBinlog) reported = r.offset;
  EXPECT_GT(reported, 0);
  EXPECT_LT(reported, 8192);
  stop();
  const std::string journal = read_file(path);
  char want[64];
  snprintf(want, sizeof want, " 0 0 512 %016" PRIx64 "\n", XXH64(last0.data(), last0.size(), 0));
  EXPECT_NE(std::string::npos, journal.find(want)) << journal;
  snprintf(want, sizeof want, " 0 512 512 %016" PRIx64 "\n", XXH64(last1.data(), last1.size(), 0));
  EXPECT_NE(std::string::npos, journal.find(want)) << journal;
}

// A second stop request does not wait for peers: connections close at
// once; the jobs already running end and the final fsync still comes.
TEST_F(HostilePeers, SecondStopRequestStopsWaitingForPeers) {
  rec_ = std::make_unique<storage_recorder_t>();
  start();
  rec_->hold_syncs();
  client_t c;
  connect(&c, "127.0.0.1");
  ASSERT_TRUE(c.send_block(0, 0, std::string(4096, 'q')));
  ASSERT_TRUE(wait_for([&] { return rec_->syncs_waiting() > 0; }));
  server_request_stop(server_->srv);
  ASSERT_TRUE(log_has("stopping: 1 connection(s) to finish"));
  // The first request waits for the block's sync and its acknowledgement.
  EXPECT_FALSE(c.closed_by_peer(300));
  server_request_stop(server_->srv);
  EXPECT_TRUE(c.closed_by_peer(2000));
  EXPECT_TRUE(log_has("reason=server stopping: second stop request"));
  rec_->release_syncs();
  server_->stop();
  EXPECT_EQ(0, server_->exit_status);
  EXPECT_EQ(std::string::npos, log().find("replies not taken in time"));
  EXPECT_NE(std::string::npos, log().find("summary blocks=1 "));
  bool final_fsync = false;
  for (auto& e : rec_->events())
    final_fsync |= e.kind == storage_recorder_t::kSync && e.rc == 0 && e.path == opts_.dir + "/127.0.0.1/disk0.img";
  EXPECT_TRUE(final_fsync);
}

// fe80::1 on one link and fe80::1 on another are two agents.
TEST(PeerAddress, LinkLocalAddressesKeepTheirScope) {
  char lo[IF_NAMESIZE] = "";
  ASSERT_NE(nullptr, if_indextoname(1, lo));
  struct {
    const char* name;
    const char* address;
    uint32_t scope;
    std::string want;
  } cases[] = {
      {"link-local on lo", "fe80::1", 1, std::string("fe80::1%") + lo},
      {"link-local on a link without a name now", "fe80::1", 999999, "fe80::1%999999"},
      {"global address", "2001:db8::1", 0, "2001:db8::1"},
      {"IPv4 through a dual-stack socket", "::ffff:192.0.2.7", 0, "192.0.2.7"},
  };
  std::set<std::string> dirs;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(3389);
    sa.sin6_scope_id = c.scope;
    ASSERT_EQ(1, inet_pton(AF_INET6, c.address, &sa.sin6_addr));
    std::string text;
    int port = 0;
    ASSERT_EQ(0, peer_address_text(reinterpret_cast<sockaddr*>(&sa), &text, &port));
    EXPECT_EQ(c.want, text);
    EXPECT_EQ(3389, port);
    dirs.insert(agent_dir_name(text));
  }
  EXPECT_EQ(4u, dirs.size());  // four agents, four directories
}

// Every scope has a text (and so a directory) of its own: an interface named
// "7" is not the link of index 7 that has no name, nor one named "%7".
// Names that already worked keep their text.
TEST(PeerAddress, ScopesNeverShareAnAgentDirectory) {
  struct {
    const char* name;
    uint32_t index;
    const char* interface;  // null: the index has no name
    const char* dir;        // agent_dir_name of "fe80::1" + scope
  } cases[] = {
      {"named link", 2, "eth0", "fe80::1%eth0"},
      {"index without a name", 7, nullptr, "fe80::1%7"},
      {"empty name is no name", 8, "", "fe80::1%8"},
      {"name of digits", 3, "7", "fe80::1%:7"},
      {"name starting with %", 4, "%7", "fe80::1%%7"},
      {"name starting with %:", 5, "%:7", "fe80::1%%:7"},
      {"name with digits and letters", 6, "7a", "fe80::1%7a"},
      {"name needing escapes", 9, "br_7", "fe80::1%br_5f7"},
  };
  std::set<std::string> dirs;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = agent_dir_name("fe80::1" + scope_text(c.index, c.interface));
    EXPECT_EQ(c.dir, dir);
    EXPECT_TRUE(dirs.insert(dir).second) << dir << " is shared";
  }
}

// Directory names are one path component and never shared by two addresses.
TEST(AgentDirName, KeepsAddressesApartAndInOneComponent) {
  struct {
    const char* address;
    const char* dir;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%br/x", "fe80::1%br_2fx"},
      {"fe80::1%br_x", "fe80::1%br_5fx"},
      {"..", "_.."},
      {"", "_"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.dir, agent_dir_name(c.address));
  }
}

}  // namespace
