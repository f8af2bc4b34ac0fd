// agent_store on its own: an agent directory under a temporary directory,
// the storage calls recorded. Journal compaction must keep what verify reads
// from the journal; images closed to make room are synced on the way out;
// entries made by an older server lose their group and other bits.
#include "server/agent_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/journal_index.h"
#include "server/verify.h"
#include "server/server_log.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using server_test::storage_recorder_t;

namespace {

class AgentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, server_log_open((tmp_.path() + "/server.log").c_str()));
    agent_.name = "192.0.2.5";
    agent_.dir = tmp_.path() + "/" + agent_.name;
    agent_.owner = geteuid();
  }
  void TearDown() override {
    agent_.limits = nullptr;  // a test's limits are its own locals, gone by now
    agent_close_files(&agent_);
    server_log_close();
  }

  journal_index_t index() {
    journal_index_t j;
    std::string error;
    int fd = open((agent_.dir + "/binlog").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, journal_index_read(fd, &j, &error)) << error;
    close(fd);
    return j;
  }

  void append(int devno, int64_t offset, int length, uint64_t hash) {
    std::string error;
    ASSERT_EQ(0, agent_append_binlog(&agent_, 1700000000, devno, offset, length, hash, &error)) << error;
  }

  TempDir tmp_{"bf_store"};
  agent_t agent_;
};

// What verify asks of a journal, for every position in it: the newest
// record's hash, and whether a later record at another position overlaps it.
std::vector<std::string> verify_view(const journal_index_t& j) {
  std::vector<std::string> out;
  for (auto& kv : j.positions)
    for (const journal_entry_t& e : kv.second) {
      const journal_entry_t* newest = journal_newest(j, kv.first, e.offset, e.length);
      const journal_entry_t* later = journal_later_overlap(j, kv.first, e.offset, e.length, newest->seq);
      out.push_back(std::to_string(kv.first) + " " + std::to_string(e.offset) + " " +
                    std::to_string(e.length) + " hash=" + std::to_string(newest->hash) + " overwritten_by=" +
                    (later ? std::to_string(later->offset) + "+" + std::to_string(later->length) : "-"));
    }
  return out;
}

TEST_F(AgentStore, CompactionKeepsWhatVerifyReads) {
  std::string error;
  ASSERT_EQ(0, agent_open_files(&agent_, &error)) << error;
  // Overwrites at one position, overlaps across positions, an old position
  // written again after the one that overlapped it, another device, and a
  // torn line.
  append(0, 0, 100, 1);
  append(0, 100, 100, 2);
  append(0, 0, 100, 3);
  append(0, 50, 100, 4);   // overwrites part of 0+100 and of 100+100
  append(0, 100, 100, 5);  // 100+100 is whole again; 0+100 stays overwritten
  append(1, 0, 10, 6);
  for (int i = 0; i < 50; i++) append(1, 0, 10, 100 + static_cast<uint64_t>(i));
  ASSERT_EQ(10, write(agent_.binlog_fd, "17000 0 1\n", 10));
  agent_.binlog_size += 10;
  append(0, 300, 100, 7);
  const journal_index_t before = index();
  ASSERT_EQ(1u, before.unparsable);

  ASSERT_TRUE(agent_journal_needs_compaction(&agent_, 1000));
  ASSERT_EQ(0, agent_compact_journal(&agent_, &error)) << error;
  const journal_index_t after = index();
  EXPECT_EQ(verify_view(before), verify_view(after));
  EXPECT_EQ(5u, after.records);  // one per position
  EXPECT_EQ(0u, after.unparsable);
  const std::string text = read_file(agent_.dir + "/binlog");
  EXPECT_EQ(static_cast<int64_t>(text.size()), agent_.binlog_size.load());
  EXPECT_FALSE(agent_journal_needs_compaction(&agent_, 1000));

  // Appends go on into the new journal.
  append(2, 0, 1, 8);
  const std::string again = read_file(agent_.dir + "/binlog");
  EXPECT_EQ(text + "1700000000 2 0 1 0000000000000008\n", again);
  EXPECT_EQ(static_cast<int64_t>(again.size()), agent_.binlog_size.load());
  struct stat st;
  EXPECT_NE(0, stat((agent_.dir + "/binlog.compact").c_str(), &st));
}

// Records whose bytes newer records cover whole are dropped: zero blocks cost
// no quota, so without this a peer grows the journal with positions it
// overwrites. What verify concludes about any block, at a position of the
// journal or not, with the right hash or not, stays the same.
TEST_F(AgentStore, CompactionDropsCoveredRecordsAndKeepsEveryVerdict) {
  std::string error;
  ASSERT_EQ(0, agent_open_files(&agent_, &error)) << error;
  struct record_t {
    int devno;
    int64_t offset;
    int length;
    bool kept;
  } journal[] = {
      {0, 0, 100, false},    // covered by 0+200 alone
      {0, 100, 100, false},  // likewise
      {0, 0, 200, true},
      {0, 300, 100, false},  // covered by the two that follow together
      {0, 250, 100, true},
      {0, 350, 100, true},
      {0, 500, 100, true},   // partly overwritten only
      {0, 550, 100, true},
      {0, 1000, 50, false},  // an older, shorter record inside a newer one
      {0, 1000, 100, true},
      {1, 0, 100, true},     // another device: 1 0+100 again, after 1 50+100
      {1, 50, 100, true},
      {1, 0, 100, true},
      {0, 3000, 200, true},  // an older record around a newer one stays
      {0, 3050, 50, true},
      {0, 2000, 100, false},  // a chain: both covered by the third
      {0, 2000, 50, false},
      {0, 1950, 200, true},
  };
  uint64_t hash = 0;
  std::set<std::string> kept;  // positions left in the compacted journal
  auto position = [](const record_t& r) {
    return std::to_string(r.devno) + " " + std::to_string(r.offset) + "+" + std::to_string(r.length);
  };
  for (const record_t& r : journal) {
    append(r.devno, r.offset, r.length, ++hash);
    if (r.kept) kept.insert(position(r));
  }
  // The blocks verify may be asked about: every position written (hash of
  // its newest record, and a wrong one) and some never written.
  std::vector<manifest_block_t> blocks;
  for (const record_t& r : journal)
    for (uint64_t h : {uint64_t{0}, uint64_t{999}}) {
      manifest_block_t b;
      b.devno = r.devno;
      b.offset = r.offset;
      b.length = r.length;
      b.xxh64 = h;
      blocks.push_back(b);
    }
  for (auto& p : std::vector<std::pair<int64_t, int64_t>>{{0, 150}, {260, 180}, {520, 100}, {5000, 10}}) {
    manifest_block_t b;
    b.offset = p.first;
    b.length = p.second;
    blocks.push_back(b);
  }
  auto verdicts = [&](const journal_index_t& j) {
    std::vector<std::string> out;
    for (manifest_block_t b : blocks) {
      if (b.xxh64 == 0) {
        const journal_entry_t* e = journal_newest(j, b.devno, b.offset, b.length);
        b.xxh64 = e != nullptr ? e->hash : 0;
      }
      std::string why;
      block_verdict_t v = journal_verdict(b, j, false, true, int64_t{1} << 20, &why);
      out.push_back(std::to_string(b.devno) + " " + std::to_string(b.offset) + "+" + std::to_string(b.length) +
                    " " + std::to_string(v) + " " + why);
    }
    return out;
  };
  // Hashes are taken from the journal before compaction: a dropped record
  // takes its hash with it.
  const journal_index_t before = index();
  for (manifest_block_t& b : blocks)
    if (b.xxh64 == 0)
      if (const journal_entry_t* e = journal_newest(before, b.devno, b.offset, b.length)) b.xxh64 = e->hash;
  const std::vector<std::string> want = verdicts(before);
  const int64_t size_before = agent_.binlog_size.load();

  ASSERT_EQ(0, agent_compact_journal(&agent_, &error)) << error;
  const journal_index_t after = index();
  EXPECT_EQ(kept.size(), after.records);
  EXPECT_LT(agent_.binlog_size.load(), size_before);
  EXPECT_EQ(want, verdicts(after));
  for (const record_t& r : journal) {
    SCOPED_TRACE(position(r));
    EXPECT_EQ(kept.count(position(r)) > 0, journal_newest(after, r.devno, r.offset, r.length) != nullptr);
  }
  // A covered block is overwritten whether its record is there or not.
  std::string why;
  manifest_block_t covered;
  covered.offset = 300;
  covered.length = 100;
  covered.xxh64 = 4;
  EXPECT_EQ(kMismatched, journal_verdict(covered, before, false, true, 1 << 20, &why));
  EXPECT_EQ("overwritten later by the block at offset=350 length=100", why);
  EXPECT_EQ(kMismatched, journal_verdict(covered, after, false, true, 1 << 20, &why));
  EXPECT_EQ("overwritten later by the block at offset=350 length=100", why);
}

// Each compaction opens a reader and the new journal and closes the reader
// and the old journal: the shared descriptor budget must end where it began.
TEST_F(AgentStore, CompactionGivesBackEveryDescriptorItTook) {
  store_limits_t limits;
  agent_.limits = &limits;
  std::string error;
  ASSERT_EQ(0, agent_open_files(&agent_, &error)) << error;
  const int start = limits.files_open.load();
  ASSERT_EQ(2, start);  // directory and journal
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 20; i++) append(0, 0, 100, static_cast<uint64_t>(round * 100 + i));
    ASSERT_EQ(0, agent_compact_journal(&agent_, &error)) << error;
    EXPECT_EQ(start, limits.files_open.load()) << "after compaction " << round;
  }
  agent_close_files(&agent_);
  EXPECT_EQ(0, limits.files_open.load());
}

TEST_F(AgentStore, ImageClosedToMakeRoomIsSyncedFirst) {
  store_limits_t limits;
  limits.open_images = 2;
  agent_.limits = &limits;
  storage_recorder_t rec;
  std::string error;
  agent_image_t* img[4];
  for (int devno = 0; devno < 3; devno++) {
    img[devno] = agent_image(&agent_, devno, &error);
    ASSERT_NE(nullptr, img[devno]) << error;
    agent_release_image(&agent_, img[devno]);
  }
  // Image 0 (least recently used) made room for image 2, after its fdatasync.
  EXPECT_EQ(2u, agent_.images.size());
  EXPECT_EQ(0u, agent_.images.count(0));
  size_t syncs0 = 0;
  for (auto& e : rec.events())
    syncs0 += e.kind == storage_recorder_t::kDataSync && e.path == agent_.dir + "/disk0.img" && e.rc == 0;
  EXPECT_EQ(1u, syncs0);
  EXPECT_EQ(2 + 2, limits.files_open.load());  // directory, journal, two images
  // A batch that touched image 0 relies on that sync: no failure for it.
  ASSERT_EQ(0, agent_sync_written(&agent_, {0, 1, 2}, false, &error)) << error;
  // Pinned images stay open, passing the limit for as long as they are used.
  img[1] = agent_image(&agent_, 1, &error);
  img[2] = agent_image(&agent_, 2, &error);
  img[3] = agent_image(&agent_, 3, &error);
  ASSERT_NE(nullptr, img[3]) << error;
  EXPECT_EQ(3u, agent_.images.size());
  for (int devno = 1; devno < 4; devno++) agent_release_image(&agent_, img[devno]);
  agent_close_files(&agent_);
  EXPECT_EQ(0, limits.files_open.load());
}

// A record made anew (a restarted server, or an agent forgotten and back)
// finds what the agent already holds: the quota counts the bytes its images
// occupy, not their sizes, so blocks terabytes into a sparse image pass and
// cost what they hold.
TEST_F(AgentStore, QuotaCountsHoldingsFoundOnDiskAndSparseImagesByTheirBytes) {
  constexpr int kBlock = 8 << 20;
  constexpr int64_t kTiB = int64_t{1} << 40;
  store_limits_t limits;
  limits.quota = 2 * int64_t{kBlock} + (1 << 20);  // room for two blocks, not three
  limits.max_image_size = 16 * kTiB;
  std::vector<unsigned char> data(kBlock, 0x5a);
  struct {
    const char* name;
    int devno;
    int64_t offset;
    int want;
  } cases[] = {
      {"first block, 3 TiB in", 0, 3 * kTiB, 0},
      {"second block, another image 5 TiB in", 1, 5 * kTiB, 0},
      {"third block: the two held already fill the quota", 0, 4 * kTiB, kStoreRefused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_t fresh;  // each block meets a record made anew, as after a restart
    fresh.name = agent_.name;
    fresh.dir = agent_.dir;
    fresh.owner = agent_.owner;
    fresh.limits = &limits;
    agent_count_stored(&fresh);
    bool zero = true;
    std::string error;
    EXPECT_EQ(c.want, agent_write_block(&fresh, c.devno, c.offset, data.data(), kBlock, 1700000000,
                                        &zero, &error))
        << error;
    EXPECT_FALSE(zero);
    if (c.want == 0) {
      struct stat st;
      ASSERT_EQ(0, stat((agent_.dir + "/" + image_file_name(c.devno)).c_str(), &st));
      EXPECT_EQ(c.offset + kBlock, st.st_size);
      const int64_t held = static_cast<int64_t>(st.st_blocks) * 512;
      EXPECT_GE(held, kBlock);
      EXPECT_LT(held, 2 * kBlock);  // charged for its bytes, not for the offset
      EXPECT_EQ(held, fresh.image_bytes.at(c.devno));
    } else {
      EXPECT_NE(std::string::npos, error.find("quota")) << error;
    }
    agent_close_files(&fresh);
  }
  EXPECT_EQ(0, limits.files_open.load());
}

// Every fsync and fdatasync stops at the gate until the test lets it
// through, one at a time. Installed after a recorder, which still sees them.
class sync_gate_t {
 public:
  sync_gate_t() : saved_(g_storage_io) {
    gate() = this;
    g_storage_io.fsync = on_fsync;
    g_storage_io.fdatasync = on_fdatasync;
  }
  ~sync_gate_t() {
    open();
    g_storage_io = saved_;
    gate() = nullptr;
  }
  sync_gate_t(const sync_gate_t&) = delete;
  sync_gate_t& operator=(const sync_gate_t&) = delete;

  // Waits up to `ms` until `n` syncs in all have reached the gate.
  bool wait_for_arrivals(int n, int ms = 5000) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return arrived_ >= n; });
  }
  int arrivals() {
    std::lock_guard<std::mutex> g(mu_);
    return arrived_;
  }
  void let_one_through() {
    std::lock_guard<std::mutex> g(mu_);
    passes_++;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  static sync_gate_t*& gate() {
    static sync_gate_t* g = nullptr;
    return g;
  }
  void pass() {
    std::unique_lock<std::mutex> g(mu_);
    arrived_++;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_ || passes_ > 0; });
    if (!open_) passes_--;
  }
  static int on_fsync(int fd) {
    gate()->pass();
    return gate()->saved_.fsync(fd);
  }
  static int on_fdatasync(int fd) {
    gate()->pass();
    return gate()->saved_.fdatasync(fd);
  }

  storage_io_t saved_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int passes_ = 0;
  bool open_ = false;
};

// True when the agent's lock is free now, as the loop thread needs it to be
// (it takes it to decide on a compaction or a sync).
bool lock_is_free(agent_t* a) {
  if (!a->lock.try_lock()) return false;
  a->lock.unlock();
  return true;
}

// An image closed to make room is fdatasynced without the agent's lock; a
// batch that wrote it still syncs the journal only once that is over.
TEST_F(AgentStore, EvictionSyncsOutsideTheLockAndBeforeTheJournal) {
  store_limits_t limits;
  limits.open_images = 1;
  agent_.limits = &limits;
  std::string error;
  agent_image_t* img = agent_image(&agent_, 0, &error);
  ASSERT_NE(nullptr, img) << error;
  agent_release_image(&agent_, img);
  storage_recorder_t rec;
  sync_gate_t gate;

  std::thread opener([&] {
    std::string e;
    agent_image_t* other = agent_image(&agent_, 1, &e);  // closes image 0 first
    EXPECT_NE(nullptr, other) << e;
    if (other != nullptr) agent_release_image(&agent_, other);
  });
  ASSERT_TRUE(gate.wait_for_arrivals(1));  // image 0's fdatasync
  EXPECT_TRUE(lock_is_free(&agent_));
  std::atomic<bool> synced{false};
  std::thread batch([&] {
    std::string e;
    EXPECT_EQ(0, agent_sync_written(&agent_, {0}, false, &e)) << e;
    synced = true;
  });
  EXPECT_FALSE(gate.wait_for_arrivals(2, 200));  // the journal waits for image 0
  EXPECT_FALSE(synced.load());
  gate.open();
  opener.join();
  batch.join();

  uint64_t image_done = 0, journal_start = 0;
  for (auto& e : rec.events()) {
    if (e.kind == storage_recorder_t::kDataSync && e.path == agent_.dir + "/disk0.img") image_done = e.end;
    if (e.kind == storage_recorder_t::kDataSync && e.path == agent_.dir + "/binlog") journal_start = e.start;
  }
  ASSERT_NE(0u, image_done);
  ASSERT_NE(0u, journal_start);
  EXPECT_LT(image_done, journal_start);
  EXPECT_EQ(3, limits.files_open.load());  // directory, journal, image 1
}

// No sync of a compaction runs under the agent's lock; records appended
// while it runs reach the new journal.
TEST_F(AgentStore, CompactionSyncsOutsideTheLock) {
  std::string error;
  ASSERT_EQ(0, agent_open_files(&agent_, &error)) << error;
  for (int i = 0; i < 20; i++) append(0, 0, 100, static_cast<uint64_t>(i + 1));
  sync_gate_t gate;
  std::atomic<bool> done{false};
  std::thread compaction([&] {
    std::string e;
    EXPECT_EQ(0, agent_compact_journal(&agent_, &e)) << e;
    done = true;
  });
  int stops = 0;
  for (;;) {
    bool arrived;
    while (!(arrived = gate.wait_for_arrivals(stops + 1, 20)) && !done) {
    }
    if (!arrived) break;
    stops++;
    SCOPED_TRACE("sync " + std::to_string(stops));
    EXPECT_TRUE(lock_is_free(&agent_));
    if (stops == 1) append(1, 0, 10, 77);  // appended after the scan, before the swap
    gate.let_one_through();
  }
  compaction.join();
  EXPECT_EQ(3, stops);  // the new journal's fsync, again after the last records, the directory's
  EXPECT_EQ("1700000000 0 0 100 0000000000000014\n1700000000 1 0 10 000000000000004d\n",
            read_file(agent_.dir + "/binlog"));
  append(2, 0, 1, 8);
  EXPECT_EQ(static_cast<int64_t>(read_file(agent_.dir + "/binlog").size()), agent_.binlog_size.load());
}

TEST_F(AgentStore, OlderEntriesLoseGroupAndOtherAccess) {
  ASSERT_EQ(0, mkdir(agent_.dir.c_str(), 0755));
  for (const char* f : {"/binlog", "/disk0.img"}) {
    int fd = open((agent_.dir + f).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    close(fd);
  }
  chmod(agent_.dir.c_str(), 0755);
  std::string error;
  ASSERT_EQ(0, agent_open_files(&agent_, &error)) << error;
  agent_image_t* img = agent_image(&agent_, 0, &error);
  ASSERT_NE(nullptr, img) << error;
  agent_release_image(&agent_, img);
  struct {
    std::string path;
    mode_t mode;
  } want[] = {{agent_.dir, 0700}, {agent_.dir + "/binlog", 0600}, {agent_.dir + "/disk0.img", 0600}};
  for (auto& w : want) {
    SCOPED_TRACE(w.path);
    struct stat st;
    ASSERT_EQ(0, stat(w.path.c_str(), &st));
    EXPECT_EQ(w.mode, st.st_mode & 07777);
  }
}

}  // namespace
