// agent_store on its own: an agent directory under a temporary directory,
// the storage calls recorded. Journal compaction must keep what verify reads
// from the journal; images closed to make room are synced on the way out;
// entries made by an older server lose their group and other bits.
#include "server/agent_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "server/journal_index.h"
#include "server/server_log.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using server_test::read_file;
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
