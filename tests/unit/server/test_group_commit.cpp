// group_commit on its own: a real agent directory under a temporary
// directory, a private loop, the storage calls recorded (and held or failed
// where a test says so), and items whose callbacks note when they ran.
#include "server/group_commit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/server_log.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

using server_test::storage_recorder_t;
using event_t = storage_recorder_t::event_t;

namespace {

const int kKiB = 1024;

// One completion as on_done saw it. seq places the callback in the recorder's event order, so
// tests can compare it with the start and end of each sync.
struct done_t {
  int devno;
  int status;
  std::string error;
  uint64_t seq;  // recorder sequence when the callback ran
};

// Before each test, opens the agent's files and images 0 to 2, so batches only sync images that
// already exist.
class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, server_log_open((tmp_.path() + "/server.log").c_str()));
    ASSERT_EQ(0, uv_loop_init(&loop_));
    agent_.name = "192.0.2.9";
    agent_.dir = tmp_.path() + "/" + agent_.name;
    std::string error;
    ASSERT_EQ(0, agent_open_files(&agent_, &error)) << error;
    for (int devno : {0, 1, 2}) ASSERT_NE(nullptr, agent_image(&agent_, devno, &error)) << error;
  }

  // The group must be idle before closing. Running the loop after commit_close lets its handles
  // finish closing, so uv_loop_close can return 0.
  void TearDown() override {
    if (inited_) {
      EXPECT_FALSE(commit_busy(&g_));
      commit_close(&g_);
      uv_run(&loop_, UV_RUN_DEFAULT);
    }
    // Frees any syncs a test left held before the agent's files are closed under them.
    rec_.release_syncs();
    agent_close_files(&agent_);
    EXPECT_EQ(0, uv_loop_close(&loop_));
    server_log_close();
  }

  // With interval 0 and batch size 0, tests expect a batch to go on the next loop turn and take
  // every item added before it.
  void init(uint64_t interval_ms, int64_t batch_bytes) {
    commit_policy_t p;
    p.interval_ms = interval_ms;
    p.batch_bytes = batch_bytes;
    commit_init(&g_, &loop_, &agent_, p);
    inited_ = true;
  }

  // Static callback: item.data carries the fixture back, and rec_.mark stamps the moment in the
  // recorder's sequence.
  static void on_done(const commit_item_t& item, int status, const std::string& error) {
    auto* self = static_cast<GroupCommit*>(item.data);
    self->done_.push_back({item.devno, status, error, self->rec_.mark("done")});
  }

  void add(int devno, int length, bool zero = false) {
    commit_item_t item;
    item.data = this;
    item.done = on_done;
    item.devno = devno;
    item.length = length;
    item.zero = zero;
    commit_add(&g_, item);
  }
  // An item with everything set names no device or length. It asks for every image, the journal
  // and the directory.
  void add_everything() {
    commit_item_t item;
    item.data = this;
    item.done = on_done;
    item.everything = true;
    commit_add(&g_, item);
  }

  // Turns the loop for `ms` without blocking on it (syncs may be held).
  void spin(int ms) {
    // UV_RUN_NOWAIT handles only ready events, so a held sync never blocks the test thread. The 2
    // ms sleep keeps the wait from spinning hot.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      uv_run(&loop_, UV_RUN_NOWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void run() { uv_run(&loop_, UV_RUN_DEFAULT); }

  std::string path(const std::string& name) { return agent_.dir + "/" + name; }
  // Collects the events of one kind on one path, data syncs by default, keeping their order.
  std::vector<const event_t*> syncs_of(const std::vector<event_t>& ev, const std::string& p,
                                       storage_recorder_t::kind_t kind = storage_recorder_t::kDataSync) {
    std::vector<const event_t*> out;
    for (auto& e : ev)
      if (e.kind == kind && e.path == p) out.push_back(&e);
    return out;
  }

  TempDir tmp_{"bf_commit"};
  uv_loop_t loop_;
  agent_t agent_;
  commit_group_t g_;
  bool inited_ = false;
  storage_recorder_t rec_;
  std::vector<done_t> done_;
};

TEST_F(GroupCommit, ItemsOfOneTurnShareOneSyncOfTheImagesTheyTouched) {
  init(0, 0);
  add(0, 4 * kKiB);
  add(1, 4 * kKiB);
  add(0, 8 * kKiB);
  run();
  ASSERT_EQ(3u, done_.size());
  auto ev = rec_.events();
  auto d0 = syncs_of(ev, path("disk0.img"));
  auto d1 = syncs_of(ev, path("disk1.img"));
  auto log = syncs_of(ev, path("binlog"));
  ASSERT_EQ(1u, d0.size());
  ASSERT_EQ(1u, d1.size());
  ASSERT_EQ(1u, log.size());
  EXPECT_TRUE(syncs_of(ev, path("disk2.img")).empty());  // untouched
  // Images before the journal: a durable record never names bytes that are not.
  EXPECT_LT(d0[0]->end, log[0]->start);
  EXPECT_LT(d1[0]->end, log[0]->start);
  for (auto& d : done_) {
    EXPECT_EQ(0, d.status) << d.error;
    // Each callback runs only after the journal sync has ended, so no item is reported before its
    // record is durable.
    EXPECT_GT(d.seq, log[0]->end);
  }
}

TEST_F(GroupCommit, DirectoryEntriesAreSyncedOnceAfterTheyAppear) {
  init(0, 0);
  struct {
    const char* name;
    int devno;
    size_t dir_syncs, root_syncs;  // totals after this step
  } steps[] = {
      {"new directory, binlog and images", 0, 1, 1},
      {"nothing new", 1, 1, 1},
      {"a new image", 7, 2, 1},
  };
  // The agent directory is synced only when a new entry appears in it, and its parent only when
  // the agent directory itself is new. Device 1 already has an image and adds nothing, while
  // device 7 adds one.
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::string error;
    ASSERT_NE(nullptr, agent_image(&agent_, s.devno, &error));
    add(s.devno, kKiB);
    run();
    auto ev = rec_.events();
    EXPECT_EQ(s.dir_syncs, syncs_of(ev, agent_.dir, storage_recorder_t::kSync).size());
    EXPECT_EQ(s.root_syncs, syncs_of(ev, tmp_.path(), storage_recorder_t::kSync).size());
    EXPECT_EQ(0, done_.back().status) << done_.back().error;
  }
}

TEST_F(GroupCommit, BatchGoesOnceItHoldsEnoughBytesHolesLeftOut) {
  init(60000, 1024 * kKiB);
  add(0, 300 * kKiB);
  add(0, 8192 * kKiB, true);  // a hole: nothing to write back
  add(1, 300 * kKiB);
  spin(100);
  // 300 + 300 KiB of data is below the 1024 KiB batch size and the 60 s interval has not passed,
  // so nothing is synced yet.
  EXPECT_TRUE(done_.empty());
  EXPECT_TRUE(syncs_of(rec_.events(), path("binlog")).empty());
  add(2, 500 * kKiB);  // 1100 KiB of data now
  run();
  ASSERT_EQ(4u, done_.size());
  EXPECT_EQ(1u, syncs_of(rec_.events(), path("binlog")).size());
}

TEST_F(GroupCommit, BatchGoesAfterItsIntervalOrAtOnceWhenFlushed) {
  struct {
    const char* name;
    bool flush;
    int at_least_ms;
  } cases[] = {{"interval", false, 150}, {"flushed", true, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flushed case uses a 60 s interval, so only commit_flush can explain an early commit. In
    // both cases the 1 TiB batch size rules out a commit by size.
    if (!inited_) init(c.flush ? 60000 : 150, int64_t{1} << 40);
    auto t0 = std::chrono::steady_clock::now();
    add(0, kKiB);
    spin(50);
    EXPECT_TRUE(done_.empty());
    if (c.flush) commit_flush(&g_);
    run();
    ASSERT_EQ(1u, done_.size());
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(waited.count(), c.at_least_ms);
    done_.clear();
    commit_close(&g_);
    run();
    // Resets the group so the next case inits a fresh one after the closed one has run to
    // completion.
    g_ = commit_group_t{};
    inited_ = false;
  }
}

TEST_F(GroupCommit, OneSyncRunsAtATimeAndOneBatchWaitsBehindIt) {
  init(0, 0);
  rec_.hold_syncs();
  add(0, kKiB);
  spin(0);
  // Polls until the first batch's sync sits in the recorder's hold, so the later adds arrive while
  // a sync is running.
  ASSERT_TRUE(server_test::wait_for([&] {
    uv_run(&loop_, UV_RUN_NOWAIT);
    return rec_.syncs_waiting() == 1;
  }));
  add(1, kKiB);
  add(2, kKiB);
  spin(100);
  EXPECT_EQ(1, rec_.syncs_waiting());  // the second batch has not started
  EXPECT_TRUE(done_.empty());
  EXPECT_TRUE(commit_busy(&g_));
  rec_.release_syncs();
  run();
  ASSERT_EQ(3u, done_.size());
  auto ev = rec_.events();
  auto log = syncs_of(ev, path("binlog"));
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(0, done_[0].devno);
  EXPECT_LT(done_[0].seq, log[1]->start);  // the first batch heard before the second started
  EXPECT_GT(done_[1].seq, log[1]->end);
  EXPECT_GT(done_[2].seq, log[1]->end);
}

TEST_F(GroupCommit, FailedSyncFailsItsBatchAndEveryLaterOne) {
  init(0, 0);
  // Fails the syncs of disk0.img with EIO; syncs of every other path still succeed.
  rec_.fail_syncs_of("disk0.img", EIO);
  add(0, kKiB);
  add(1, kKiB);
  run();
  ASSERT_EQ(2u, done_.size());
  for (auto& d : done_) {
    EXPECT_EQ(-1, d.status);
    // Both items are in one batch, so the item on device 1 carries disk0's error too.
    EXPECT_EQ("fdatasync disk0.img: Input/output error", d.error);
  }
  EXPECT_TRUE(agent_.sync_failed);
  // The journal was still synced: one failure does not skip the rest.
  EXPECT_EQ(1u, syncs_of(rec_.events(), path("binlog")).size());

  // Stops the injected failures. The next batch still fails, because sync_failed stays set on the
  // agent.
  rec_.fail_syncs_of("", 0);
  add(1, kKiB);
  run();
  ASSERT_EQ(3u, done_.size());
  EXPECT_EQ(-1, done_[2].status);
  EXPECT_EQ("an earlier sync of this agent failed", done_[2].error);
}

TEST_F(GroupCommit, EverythingFsyncsEveryImageTheJournalAndTheDirectory) {
  init(60000, int64_t{1} << 40);
  add(1, kKiB);
  add_everything();  // due at once, and takes the waiting block along
  run();
  ASSERT_EQ(2u, done_.size());
  auto ev = rec_.events();
  for (const std::string& p : {path("disk0.img"), path("disk1.img"), path("disk2.img"), path("binlog"), agent_.dir}) {
    SCOPED_TRACE(p);
    auto s = syncs_of(ev, p, storage_recorder_t::kSync);
    ASSERT_EQ(1u, s.size());
    // Each of these fsyncs ends before the first callback runs.
    EXPECT_LT(s[0]->end, done_[0].seq);
  }
}

}  // namespace
