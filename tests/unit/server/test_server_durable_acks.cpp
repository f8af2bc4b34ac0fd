// Durable acknowledgements over loopback: the real server with its storage
// calls recorded (storage_recorder_t), clients that note every reply they
// read in the same ordered list, and one check that every acknowledgement
// left only after the syncs that cover its block.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/control_commands.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;
using event_t = storage_recorder_t::event_t;

namespace {

const int kKiB = 1024;

// A reply read by a client, with the recorder's sequence number at that moment.
struct reply_seen_t {
  std::string agent;  // the client's source address
  reply_record r;
  uint64_t seq;
};

// A client whose reader thread notes every reply it reads in the recorder.
class recording_client_t {
 public:
  recording_client_t(storage_recorder_t* rec, int port, const char* source) : rec_(rec), agent_(source) {
    connected_ = c_.connect_to(port, source);
    if (connected_) reader_ = std::thread([this] { read_loop(); });
  }
  ~recording_client_t() { close(); }

  bool connected() const { return connected_; }
  bool send_block(int devno, int64_t offset, const std::string& bytes) {
    return c_.send_block(devno, static_cast<uint64_t>(offset), bytes);
  }
  bool send_command(const char* text) { return c_.send_command(text); }

  std::vector<reply_seen_t> replies() {
    std::lock_guard<std::mutex> g(mu_);
    return replies_;
  }
  size_t count(int32_t type) {
    size_t n = 0;
    for (auto& r : replies()) n += r.r.type == type;
    return n;
  }
  bool wait_replies(int32_t type, size_t n, int ms = 10000) {
    return wait_for([&] { return count(type) >= n; }, ms);
  }
  // The server closed this connection (the reader saw the end of the stream).
  bool wait_closed_by_server(int ms = 5000) {
    return wait_for([&] { return eof_.load(); }, ms);
  }

  void close() {
    if (c_.fd >= 0) shutdown(c_.fd, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    c_.close_now();
  }
  // Leaves at once: the connection is reset rather than shut down, so the
  // server learns that nobody will read what it owes.
  void abort() {
    if (c_.fd >= 0) {
      struct linger l{1, 0};
      setsockopt(c_.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      shutdown(c_.fd, SHUT_RD);  // wakes the reader; nothing goes to the server
    }
    if (reader_.joinable()) reader_.join();
    c_.close_now();
  }

 private:
  void read_loop() {
    for (;;) {
      reply_record r{};
      int rc = c_.read_reply(&r, 60000);
      if (rc != 1) {
        eof_ = rc == 0;
        return;
      }
      uint64_t seq = rec_->mark("reply " + agent_);
      std::lock_guard<std::mutex> g(mu_);
      replies_.push_back({agent_, r, seq});
    }
  }

  storage_recorder_t* rec_;
  std::string agent_;
  client_t c_;
  bool connected_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::vector<reply_seen_t> replies_;
  std::atomic<bool> eof_{false};
};

bool is_sync(const event_t& e) {
  return (e.kind == storage_recorder_t::kDataSync || e.kind == storage_recorder_t::kSync) && e.rc == 0;
}

// True when a successful sync of `path` started after `after` and ended
// before `before`.
bool synced_between(const std::vector<event_t>& ev, const std::string& path, uint64_t after,
                    uint64_t before) {
  for (auto& e : ev)
    if (is_sync(e) && e.path == path && e.start > after && e.end < before) return true;
  return false;
}

// Every acknowledgement of a block B, read at sequence S, must come after
//  - an fdatasync (or fsync) of B's image that started after B's last write
//    there before S, and one of the journal that started after B's record
//    was appended, both ended before S;
//  - an fsync of the agent's directory that started after the first write
//    to B's image file (so after the file was created), and one of the root
//    that started after the agent's first write (so after its directory was
//    made), both ended before S.
// Returns one line per breach; empty when the order holds.
std::vector<std::string> order_violations(const std::vector<event_t>& ev,
                                          const std::vector<reply_seen_t>& replies,
                                          const std::string& root) {
  std::vector<std::string> out;
  for (const reply_seen_t& a : replies) {
    if (a.r.type != kReplyAck) continue;
    const std::string dir = root + "/" + a.agent;
    const std::string image = dir + "/disk" + std::to_string(a.r.devno) + ".img";
    const std::string journal = dir + "/binlog";
    char fields[96];
    snprintf(fields, sizeof fields, " %d %" PRId64 " %d ", a.r.devno, a.r.offset, a.r.size);
    const std::string what = a.agent + fields;
    uint64_t written = 0, appended = 0, first_image = 0, first_agent = 0;
    for (auto& e : ev) {
      if (e.end >= a.seq) continue;
      bool mine = e.path.compare(0, dir.size() + 1, dir + "/") == 0;
      if (mine && (e.kind == storage_recorder_t::kWrite || e.kind == storage_recorder_t::kAppend) &&
          first_agent == 0)
        first_agent = e.end;
      if (e.kind == storage_recorder_t::kWrite && e.path == image) {
        if (first_image == 0) first_image = e.end;
        if (e.offset == a.r.offset && e.length == static_cast<size_t>(a.r.size)) written = e.end;
      }
      if (e.kind == storage_recorder_t::kAppend && e.path == journal &&
          e.text.find(fields) != std::string::npos)
        appended = e.end;
    }
    if (written == 0 || appended == 0) {
      out.push_back(what + "acknowledged but never written and journalled");
      continue;
    }
    if (!synced_between(ev, image, written, a.seq))
      out.push_back(what + "acknowledged before a sync of its image");
    if (!synced_between(ev, journal, appended, a.seq))
      out.push_back(what + "acknowledged before a sync of the journal");
    if (!synced_between(ev, dir, first_image, a.seq))
      out.push_back(what + "acknowledged before its image's directory entry was synced");
    if (!synced_between(ev, root, first_agent, a.seq))
      out.push_back(what + "acknowledged before the agent's directory was synced into the root");
  }
  return out;
}

// True when two syncs of one agent's files ran at the same time: each batch
// syncs its files one after the other, so an overlap means two batches.
bool agent_syncs_overlap(const std::vector<event_t>& ev, const std::string& dir) {
  std::vector<const event_t*> mine;
  for (auto& e : ev)
    if ((e.kind == storage_recorder_t::kDataSync || e.kind == storage_recorder_t::kSync) &&
        (e.path == dir || e.path.compare(0, dir.size() + 1, dir + "/") == 0))
      mine.push_back(&e);
  for (size_t i = 0; i < mine.size(); i++)
    for (size_t j = i + 1; j < mine.size(); j++)
      if (mine[i]->start < mine[j]->end && mine[j]->start < mine[i]->end) return true;
  return false;
}

size_t count_events(const std::vector<event_t>& ev, storage_recorder_t::kind_t kind,
                    const std::string& path) {
  size_t n = 0;
  for (auto& e : ev) n += e.kind == kind && e.path == path;
  return n;
}

// True when one line of `text` holds both `a` and `b`.
bool has_line_with(const std::string& text, const std::string& a, const std::string& b) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  return false;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

class DurableAcks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    log_path_ = root_ + "/server.log";
    ASSERT_EQ(0, server_log_open(log_path_.c_str()));
    opts_.dir = root_ + "/images";
    opts_.binlog_interval_ms = 600000;  // no binlog reports among the replies
    rec_ = std::make_unique<storage_recorder_t>();
  }

  void TearDown() override {
    clients_.clear();
    if (server_) stop();
    rec_.reset();
    server_log_close();
  }

  void start() {
    server_ = std::make_unique<running_server_t>();
    ASSERT_EQ(0, server_->start(opts_));
  }
  void stop() {
    rec_->release_syncs();
    server_->stop();
    EXPECT_EQ(0, server_->loop_close_rc);
    server_.reset();
  }

  recording_client_t* connect(const char* source = "127.0.0.1") {
    clients_.push_back(std::make_unique<recording_client_t>(rec_.get(), server_->port, source));
    EXPECT_TRUE(clients_.back()->connected());
    return clients_.back().get();
  }

  std::vector<reply_seen_t> all_replies() {
    std::vector<reply_seen_t> all;
    for (auto& c : clients_)
      for (auto& r : c->replies()) all.push_back(r);
    return all;
  }

  std::vector<std::string> violations() {
    return order_violations(rec_->events(), all_replies(), opts_.dir);
  }

  std::string log() { return read_file(log_path_); }

  TempDir tmp_{"bf-server"};
  std::string root_, log_path_;
  server_options_t opts_;
  std::unique_ptr<storage_recorder_t> rec_;
  std::unique_ptr<running_server_t> server_;
  std::vector<std::unique_ptr<recording_client_t>> clients_;
};

TEST_F(DurableAcks, TwoConnectionsOfOneAgentAreAcknowledgedOnlyAfterTheirSync) {
  rec_->set_sync_delay_ms(15);
  start();
  recording_client_t* a = connect();
  recording_client_t* b = connect();
  const int kBlocks = 8;
  for (int i = 0; i < kBlocks; i++) {
    // Both images, created while syncs of earlier batches run.
    ASSERT_TRUE(a->send_block(i % 2, i * 64 * kKiB, pattern_block(64 * kKiB, i)));
    ASSERT_TRUE(b->send_block(i % 2, (kBlocks + i) * 64 * kKiB, pattern_block(64 * kKiB, 100 + i)));
  }
  ASSERT_TRUE(a->wait_replies(kReplyAck, kBlocks));
  ASSERT_TRUE(b->wait_replies(kReplyAck, kBlocks));
  auto ev = rec_->events();
  EXPECT_EQ("", join(violations()));
  EXPECT_FALSE(agent_syncs_overlap(ev, opts_.dir + "/127.0.0.1"));
  // Blocks share syncs: fewer journal syncs than blocks.
  EXPECT_LT(count_events(ev, storage_recorder_t::kDataSync, opts_.dir + "/127.0.0.1/binlog"),
            static_cast<size_t>(2 * kBlocks));
}

// An agent is forgotten once its last connection is gone and its files are
// synced; the summary at stop still counts the syncs it had.
TEST_F(DurableAcks, SummaryCountsTheSyncsOfForgottenAgents) {
  start();
  recording_client_t* a = connect();
  ASSERT_TRUE(a->send_block(0, 0, pattern_block(64 * kKiB, 1)));
  ASSERT_TRUE(a->wait_replies(kReplyAck, 1));
  clients_.clear();
  ASSERT_TRUE(wait_for([&] { return log().find("images synced agent=127.0.0.1") != std::string::npos; }));
  stop();
  std::string text = log();
  size_t at = text.find(" syncs=", text.find("summary "));
  ASSERT_NE(std::string::npos, at) << text;
  EXPECT_GE(atoi(text.c_str() + at + strlen(" syncs=")), 1) << text.substr(at, 40);
}

TEST_F(DurableAcks, TwoAgentsAreEachAcknowledgedAfterTheirOwnSync) {
  rec_->set_sync_delay_ms(10);
  start();
  recording_client_t* a = connect("127.0.0.1");
  recording_client_t* b = connect("127.0.0.2");
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(a->send_block(0, i * 32 * kKiB, pattern_block(32 * kKiB, i)));
    ASSERT_TRUE(b->send_block(0, i * 32 * kKiB, pattern_block(32 * kKiB, 50 + i)));
  }
  ASSERT_TRUE(a->wait_replies(kReplyAck, 6));
  ASSERT_TRUE(b->wait_replies(kReplyAck, 6));
  auto ev = rec_->events();
  EXPECT_EQ("", join(violations()));
  EXPECT_FALSE(agent_syncs_overlap(ev, opts_.dir + "/127.0.0.1"));
  EXPECT_FALSE(agent_syncs_overlap(ev, opts_.dir + "/127.0.0.2"));
}

TEST_F(DurableAcks, FailedSyncIsNeverAcknowledged) {
  start();
  rec_->fail_syncs_of("/127.0.0.2/", EIO);
  recording_client_t* good = connect("127.0.0.1");
  recording_client_t* bad = connect("127.0.0.2");
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(bad->send_block(0, i * 4 * kKiB, pattern_block(4 * kKiB, i)));
    ASSERT_TRUE(good->send_block(0, i * 4 * kKiB, pattern_block(4 * kKiB, 10 + i)));
  }
  ASSERT_TRUE(good->wait_replies(kReplyAck, 3));
  EXPECT_TRUE(bad->wait_closed_by_server());
  EXPECT_EQ(0u, bad->count(kReplyAck));
  EXPECT_NE(std::string::npos, log().find("reason=sync failed: fdatasync disk0.img: Input/output error"))
      << log();

  // Storage works again, but pages lost in the failed writeback are not
  // known: this agent gets no acknowledgement and no durability claim.
  rec_->fail_syncs_of("", 0);
  recording_client_t* again = connect("127.0.0.2");
  ASSERT_TRUE(again->send_command(kCtlIncremental));
  ASSERT_TRUE(again->send_block(0, 0, pattern_block(4 * kKiB, 20)));
  EXPECT_TRUE(again->wait_closed_by_server());
  EXPECT_EQ(0u, again->count(kReplyAck));
  recording_client_t* end = connect("127.0.0.2");
  uint64_t asked = rec_->mark("end asked");
  ASSERT_TRUE(end->send_command(kCtlEndIncremental));
  // Its sync runs (and succeeds), yet no type 2 answer comes.
  const std::string dir2 = opts_.dir + "/127.0.0.2";
  EXPECT_TRUE(wait_for([&] {
    for (auto& e : rec_->events())
      if (is_sync(e) && e.path == dir2 && e.start > asked) return true;
    return false;
  }));
  EXPECT_FALSE(end->wait_replies(kReplyDurable, 1, 300));
  ASSERT_TRUE(good->send_block(0, 64 * kKiB, pattern_block(4 * kKiB, 30)));
  ASSERT_TRUE(good->wait_replies(kReplyAck, 4));
  EXPECT_EQ("", join(violations()));
}

// A block written while a sync runs is not covered by it: it waits for the
// next one, even though that sync ends after its write.
TEST_F(DurableAcks, BlockWrittenWhileASyncRunsWaitsForTheNextSync) {
  start();
  rec_->hold_syncs();
  recording_client_t* a = connect();
  recording_client_t* b = connect();
  const std::string journal = opts_.dir + "/127.0.0.1/binlog";
  ASSERT_TRUE(a->send_block(0, 0, pattern_block(4 * kKiB, 1)));
  ASSERT_TRUE(wait_for([&] { return rec_->syncs_waiting() > 0; }));
  ASSERT_TRUE(b->send_block(0, 4 * kKiB, pattern_block(4 * kKiB, 2)));
  ASSERT_TRUE(wait_for([&] { return count_events(rec_->events(), storage_recorder_t::kAppend, journal) == 2; }));
  rec_->release_syncs();
  ASSERT_TRUE(a->wait_replies(kReplyAck, 1));
  ASSERT_TRUE(b->wait_replies(kReplyAck, 1));
  EXPECT_EQ("", join(violations()));
  EXPECT_EQ(2u, count_events(rec_->events(), storage_recorder_t::kDataSync, journal));
}

TEST_F(DurableAcks, ConnectionClosedWhileItsBlocksWaitGetsNothingAndOthersGoOn) {
  start();
  rec_->hold_syncs();
  recording_client_t* leaving = connect();
  recording_client_t* staying = connect();
  const std::string journal = opts_.dir + "/127.0.0.1/binlog";
  for (int i = 0; i < 3; i++) ASSERT_TRUE(leaving->send_block(0, i * 8 * kKiB, pattern_block(8 * kKiB, i)));
  // All three written and journalled, a sync waiting on the hold.
  ASSERT_TRUE(wait_for([&] {
    return count_events(rec_->events(), storage_recorder_t::kAppend, journal) == 3 && rec_->syncs_waiting() > 0;
  }));
  leaving->abort();
  for (int i = 3; i < 6; i++) ASSERT_TRUE(staying->send_block(0, i * 8 * kKiB, pattern_block(8 * kKiB, i)));
  ASSERT_TRUE(wait_for([&] { return count_events(rec_->events(), storage_recorder_t::kAppend, journal) == 6; }));
  ASSERT_TRUE(wait_for([&] { return log().find("reason=read error: connection reset by peer") != std::string::npos; }));
  EXPECT_EQ(0u, staying->count(kReplyAck));
  rec_->release_syncs();
  ASSERT_TRUE(staying->wait_replies(kReplyAck, 3));
  EXPECT_EQ(0u, leaving->count(kReplyAck));
  EXPECT_EQ("", join(violations()));
  stop();
  EXPECT_NE(std::string::npos, log().find("acks_sent=3 acks_dropped=0 acks_unsent=3")) << log();
}

// The check above sees a misplaced acknowledgement: acknowledging before the
// sync (the unsafe option) breaks it for every block, while the default
// sends nothing as long as the sync is held.
TEST_F(DurableAcks, AcknowledgementsWaitForHeldSyncsUnlessUnsafe) {
  struct {
    const char* name;
    bool unsafe;
  } cases[] = {{"default", false}, {"unsafe-ack-before-sync", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.unsafe_ack_before_sync = c.unsafe;
    start();
    rec_->hold_syncs();
    recording_client_t* cl = connect();
    for (int i = 0; i < 4; i++) ASSERT_TRUE(cl->send_block(0, i * 4 * kKiB, pattern_block(4 * kKiB, i)));
    bool early = cl->wait_replies(kReplyAck, 4, c.unsafe ? 10000 : 300);
    EXPECT_EQ(c.unsafe, early);
    rec_->release_syncs();
    ASSERT_TRUE(cl->wait_replies(kReplyAck, 4));
    std::vector<std::string> bad = violations();
    if (c.unsafe) {
      EXPECT_EQ(16u, bad.size()) << join(bad);  // image, journal, directory and root for each
    } else {
      EXPECT_EQ("", join(bad));
    }
    clients_.clear();
    stop();
    std::filesystem::remove_all(opts_.dir);
    rec_.reset();  // a fresh record for the next case
    rec_ = std::make_unique<storage_recorder_t>();
  }
}

TEST_F(DurableAcks, WaitingBlocksCountAgainstTheConnectionsPendingReplies) {
  opts_.max_pending_replies = 5;
  opts_.max_inflight = 2;
  start();
  rec_->hold_syncs();
  recording_client_t* cl = connect();
  const std::string journal = opts_.dir + "/127.0.0.1/binlog";
  const int kBlocks = 40;
  // Blocks larger than one receive buffer, so each read holds one message at
  // most; sent from a thread since the server stops taking them.
  std::thread sender([&] {
    for (int i = 0; i < kBlocks; i++) EXPECT_TRUE(cl->send_block(0, i * 100 * kKiB, pattern_block(100 * kKiB, i)));
  });
  auto appended = [&] { return count_events(rec_->events(), storage_recorder_t::kAppend, journal); };
  EXPECT_TRUE(wait_for([&] { return appended() >= 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Reading stopped with five acknowledgements owed, at most the two
  // messages in work besides.
  EXPECT_LE(appended(), 5u + 2u);
  rec_->release_syncs();
  sender.join();
  ASSERT_TRUE(cl->wait_replies(kReplyAck, kBlocks));
  EXPECT_EQ("", join(violations()));
}

TEST_F(DurableAcks, EndIncrementalIsAnsweredAfterEveryFileIsFsynced) {
  start();
  recording_client_t* cl = connect();
  ASSERT_TRUE(cl->send_command(kCtlIncremental));
  ASSERT_TRUE(cl->send_block(0, 0, pattern_block(4 * kKiB, 1)));
  ASSERT_TRUE(cl->send_block(2, 0, pattern_block(4 * kKiB, 2)));
  ASSERT_TRUE(cl->wait_replies(kReplyAck, 2));
  uint64_t asked = rec_->mark("end asked");
  ASSERT_TRUE(cl->send_command(kCtlEndIncremental));
  ASSERT_TRUE(cl->wait_replies(kReplyDurable, 1));
  uint64_t answered = 0;
  for (auto& r : cl->replies())
    if (r.r.type == kReplyDurable) answered = r.seq;
  auto ev = rec_->events();
  const std::string dir = opts_.dir + "/127.0.0.1";
  for (const std::string& path : {dir + "/disk0.img", dir + "/disk2.img", dir + "/binlog", dir}) {
    SCOPED_TRACE(path);
    bool fsynced = false;
    for (auto& e : ev)
      fsynced |= e.kind == storage_recorder_t::kSync && e.rc == 0 && e.path == path &&
                 e.start > asked && e.end < answered;
    EXPECT_TRUE(fsynced);
  }
}

// An end request whose connection is reset while the request waits for a
// worker: when its sync ends the connection record goes, and with it the
// last hold on an agent that never wrote a block. Nothing of either may be
// used after that (the sanitizer build sees it).
TEST_F(DurableAcks, EndRequestOfAResetConnectionEndsCleanly) {
  start();
  rec_->hold_syncs();
  // Every worker busy with a held sync of another agent's block.
  const int kWorkers = 4;
  for (int i = 0; i < kWorkers; i++) {
    std::string source = "127.0.0." + std::to_string(11 + i);
    ASSERT_TRUE(connect(source.c_str())->send_block(0, 0, pattern_block(4 * kKiB, i)));
  }
  ASSERT_TRUE(wait_for([&] { return rec_->syncs_waiting() >= kWorkers; }));
  recording_client_t* leaving = connect("127.0.0.20");
  ASSERT_TRUE(leaving->send_command(kCtlEndIncremental));
  ASSERT_TRUE(wait_for([&] { return log().find("end of incremental run requested agent=127.0.0.20") != std::string::npos; }));
  leaving->abort();
  ASSERT_TRUE(wait_for([&] {
    return has_line_with(log(), "agent=127.0.0.20 ", "reason=read error: connection reset by peer");
  })) << log();
  rec_->release_syncs();
  for (int i = 0; i < kWorkers; i++) ASSERT_TRUE(clients_[static_cast<size_t>(i)]->wait_replies(kReplyAck, 1));
  // The server goes on serving that address.
  recording_client_t* again = connect("127.0.0.20");
  ASSERT_TRUE(again->send_command(kCtlEndIncremental));
  EXPECT_TRUE(again->wait_replies(kReplyDurable, 1));
  stop();
}

// The entries of an agent's directory and of the root may have been made by
// a server that crashed before syncing them: the first acknowledgement of
// a new run still waits for the fsync of both directories.
TEST_F(DurableAcks, FirstSyncAfterARestartCoversEntriesMadeBeforeIt) {
  start();
  recording_client_t* before = connect();
  ASSERT_TRUE(before->send_block(0, 0, pattern_block(4 * kKiB, 1)));
  ASSERT_TRUE(before->wait_replies(kReplyAck, 1));
  clients_.clear();
  stop();
  rec_.reset();  // a fresh record: what the new run does, alone
  rec_ = std::make_unique<storage_recorder_t>();
  start();
  recording_client_t* after = connect();
  ASSERT_TRUE(after->send_block(0, 4 * kKiB, pattern_block(4 * kKiB, 2)));
  ASSERT_TRUE(after->wait_replies(kReplyAck, 1));
  EXPECT_EQ("", join(violations()));
}

// With the system's own calls underneath: acknowledged blocks are on the
// images and in the journal while the server still runs, and each was
// fdatasynced before its acknowledgement (as far as a test can see
// durability without pulling the power).
TEST_F(DurableAcks, AcknowledgedBlocksAreOnTheImageAndSynced) {
  start();
  recording_client_t* cl = connect();
  std::string expected;
  for (int i = 0; i < 4; i++) {
    std::string b = pattern_block(256 * kKiB, 40 + i);
    expected += b;
    ASSERT_TRUE(cl->send_block(0, i * 256 * kKiB, b));
  }
  ASSERT_TRUE(cl->wait_replies(kReplyAck, 4));
  EXPECT_EQ(expected, read_file(opts_.dir + "/127.0.0.1/disk0.img"));
  std::string journal = read_file(opts_.dir + "/127.0.0.1/binlog");
  EXPECT_EQ(4, std::count(journal.begin(), journal.end(), '\n'));
  EXPECT_EQ("", join(violations()));
}

}  // namespace
