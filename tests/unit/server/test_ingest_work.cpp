// ingest_work on its own: block and sync jobs on a private loop, writing into
// an agent directory under a temporary directory, observed only through
// their completion callbacks, the files, the pool and the memory counter.
#include "server/ingest_work.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <inttypes.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "proto/block_message.h"
#include "proto/block_message_decode.h"
#include "server/server_log.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

const int kMiB = 1 << 20;

// What a completion callback saw, including the owner's counters then.
struct outcome_t {
  // Set by queue so that on_block can sample the counter at the moment the job reports.
  const int64_t* mem = nullptr;  // the memory counter the job was charged to
  int calls = 0;
  // Left at 99 if no callback ran; calls counts callbacks, so a job that reports twice shows up as
  // well.
  int status = 99;
  int devno = -1;
  int64_t offset = -1;
  int length = -1;
  bool zero = false;
  std::string error;
  int64_t mem_at_done = -1;
  int busy_at_done = -1;
};

// Reads the outcome through j->data and copies the job's decoded fields into it. It also samples
// the memory counter at that moment, which lets the tests check that the copy was uncharged before
// the owner was told.
void on_block(block_job_t* j, int status) {
  auto* o = static_cast<outcome_t*>(j->data);
  o->calls++;
  o->status = status;
  o->devno = j->devno;
  o->offset = j->offset;
  o->length = j->length;
  o->zero = j->zero;
  o->error = j->error;
  o->mem_at_done = *o->mem;
}

// Records busy as the callback sees it. The test expects 0, meaning the agent is released before
// its owner hears of the sync.
void on_sync(sync_job_t* j, int status) {
  auto* o = static_cast<outcome_t*>(j->data);
  o->calls++;
  o->status = status;
  o->error = j->error;
  o->busy_at_done = j->agent->busy;
}

// Fills n bytes with a linear congruential sequence seeded by seed, taking the top byte of each
// step. Different seeds give different contents, so a block landing at the wrong place shows up in
// the comparison.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// Copies the encoded message into a string and frees the buffer block_message_build allocated. On
// failure it returns an empty string, which the first test asserts against.
std::string block_message(int devno, uint64_t offset, const std::string& bytes) {
  encoded_block_t e{};
  if (block_message_build(devno, offset, bytes.data(), static_cast<int>(bytes.size()), &e) != 0)
    return "";
  std::string out(e.msg, static_cast<size_t>(e.msg_size));
  free(e.msg);
  return out;
}

// "abc" and a zstd frame of arbitrary content: malformed messages that still
// get past the marker.
std::string zstd_message(const std::string& content) {
  // Room for the marker plus zstd's worst-case size. The frame is compressed at level 1 right
  // after the marker, then the string is cut to the size actually produced.
  std::string out(kBlockMarkerSize + ZSTD_compressBound(content.size()), '\0');
  memcpy(&out[0], kBlockMarker, kBlockMarkerSize);
  size_t n = ZSTD_compress(&out[kBlockMarkerSize], out.size() - kBlockMarkerSize, content.data(),
                           content.size(), 1);
  out.resize(kBlockMarkerSize + n);
  return out;
}

class IngestWork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, server_log_open((tmp_.path() + "/server.log").c_str()));
    ASSERT_EQ(0, uv_loop_init(&loop_));
    // Sixty-four bytes above the largest message, so any message fits in a large buffer. Copies
    // big enough to use one are charged the full pool_.large.
    pool_.large = block_message_max_size() + 64;
    agent_.name = "192.0.2.7";
    agent_.dir = tmp_.path() + "/" + agent_.name;
    std::string error;
    // Opens the agent's files under agent_.dir, including the journal whose descriptor one test
    // later replaces.
    ASSERT_EQ(0, agent_open_files(&agent_, &error)) << error;
  }

  void TearDown() override {
    agent_close_files(&agent_);
    pool_clear(&pool_);
    // Every job reported and nothing is left on the loop.
    EXPECT_EQ(0, uv_loop_close(&loop_));
    server_log_close();
  }

  // Queues one message whose outcome lands in `o`; returns the capacity it
  // was charged, or 0.
  size_t queue(const std::string& msg, outcome_t* o) {
    // Points the outcome at the counter before queueing, so the completion callback can read it.
    o->mem = &mem_used_;
    int64_t before = mem_used_;
    std::string error;
    if (queue_block_job(&loop_, ingest_memory_t{&pool_, &mem_used_}, &agent_, msg.data(),
                        msg.size(), o, on_block, &error) != 0) {
      ADD_FAILURE() << error;
      return 0;
    }
    // The charge is read as the counter's growth across the call. On error it returns 0, which the
    // ASSERT_GT(..., 0u) callers treat as a failure.
    return static_cast<size_t>(mem_used_ - before);
  }

  // UV_RUN_DEFAULT returns only when nothing is pending, so every queued job has run and called
  // back.
  void run() { ASSERT_EQ(0, uv_run(&loop_, UV_RUN_DEFAULT)); }

  std::string file(const std::string& name) { return read_file(agent_.dir + "/" + name); }
  bool exists(const std::string& name) {
    struct stat st;
    return stat((agent_.dir + "/" + name).c_str(), &st) == 0;
  }

  TempDir tmp_{"bf_ingest"};
  uv_loop_t loop_;
  buffer_pool_t pool_;
  int64_t mem_used_ = 0;
  agent_t agent_;
};

TEST_F(IngestWork, GoodBlockIsWrittenJournalledAndReported) {
  struct {
    const char* name;
    int devno;
    int64_t offset;
    std::string bytes;
    bool zero;
    size_t pooled;  // buffers back in the pool afterwards
  } cases[] = {
      // Over the pool threshold: the copy travels in a pooled buffer.
      {"2 MiB of data", 3, 4096, pattern(2 * kMiB, 1), false, 1},
      {"10 bytes", 0, 0, pattern(10, 2), false, 0},
      {"all-zero block", 1, 8 * kMiB, std::string(kMiB, '\0'), true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the pool first means free_list counts only the buffer this case gives back.
    pool_clear(&pool_);
    const std::string image = "disk" + std::to_string(c.devno) + ".img";
    // Only the journal bytes added by this case are compared.
    const size_t binlog_before = file("binlog").size();
    std::string msg = block_message(c.devno, static_cast<uint64_t>(c.offset), c.bytes);
    ASSERT_FALSE(msg.empty());

    outcome_t o;
    size_t charged = queue(msg, &o);
    // The copy's buffer and the job's record.
    EXPECT_EQ((c.pooled ? pool_.large : msg.size()) + kBlockJobRecordBytes, charged);
    run();

    ASSERT_EQ(1, o.calls);
    EXPECT_EQ(0, o.status) << o.error;
    EXPECT_EQ(c.devno, o.devno);
    EXPECT_EQ(c.offset, o.offset);
    EXPECT_EQ(static_cast<int>(c.bytes.size()), o.length);
    EXPECT_EQ(c.zero, o.zero);
    // The copy was uncharged and given back before the owner heard of it.
    EXPECT_EQ(0, o.mem_at_done);
    EXPECT_EQ(0, mem_used_);
    EXPECT_EQ(c.pooled, pool_.free_list.size());

    std::string img = file(image);
    // The image ends where the block ends: 4096 + 2 MiB in the first case, and 9 MiB for the zero
    // block at 8 MiB, whose zeros must still read back.
    ASSERT_EQ(static_cast<size_t>(c.offset) + c.bytes.size(), img.size());
    EXPECT_EQ(c.bytes, img.substr(static_cast<size_t>(c.offset)));
    // Matching starts at the space before the device number, so the record's first field is not
    // compared.
    char record[96];
    snprintf(record, sizeof record, " %d %" PRId64 " %zu %016" PRIx64 "\n", c.devno, c.offset,
             c.bytes.size(), XXH64(c.bytes.data(), c.bytes.size(), 0));
    std::string added = file("binlog").substr(binlog_before);
    EXPECT_EQ(1, std::count(added.begin(), added.end(), '\n')) << added;
    EXPECT_NE(std::string::npos, added.find(record)) << added;
    // The agent's running journal size must match the file after every record.
    EXPECT_EQ(static_cast<int64_t>(file("binlog").size()), agent_.binlog_size.load());
  }
}

TEST_F(IngestWork, MalformedMessageIsRejectedAndNothingWritten) {
  std::string good = block_message(0, 0, pattern(1000, 3));
  struct {
    const char* name;
    std::string msg;
    const char* reason;
  } cases[] = {
      {"truncated frame", good.substr(0, good.size() - 4), "truncated or corrupt zstd frame"},
      {"not zstd", std::string(kBlockMarker) + std::string(40, '\x5a'), "corrupt zstd frame header"},
      {"device number 4096", zstd_message(std::string("\x93\xcd\x10\x00\x00\xc4\x01\x07", 8)),
       "device number 4096 out of range"},
      {"empty block", zstd_message(std::string("\x93\x00\x00\xc4\x00", 5)),
       "block length 0 out of range"},
  };
  // Each malformed message is still charged when queued: it is rejected only when the job runs,
  // which reports kBlockRejected with the reason and releases the charge.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcome_t o;
    ASSERT_GT(queue(c.msg, &o), 0u);
    run();
    ASSERT_EQ(1, o.calls);
    EXPECT_EQ(kBlockRejected, o.status);
    EXPECT_NE(std::string::npos, o.error.find(c.reason)) << o.error;
    EXPECT_EQ(0, mem_used_);
  }
  // After all four rejections there is no image file and the journal is still empty.
  EXPECT_FALSE(exists("disk0.img"));
  EXPECT_EQ("", file("binlog"));
}

TEST_F(IngestWork, LocalFailureIsReportedAsFailedWithTheBlock) {
  struct {
    const char* name;
    int devno;
    void (*spoil)(agent_t* a);
    const char* reason;
    bool on_image;  // the bytes reached the image before the failure
  } cases[] = {
      {"image cannot be opened", 5,
       [](agent_t* a) { ASSERT_EQ(0, mkdir((a->dir + "/disk5.img").c_str(), 0755)); },
       "disk5.img: Is a directory", false},
      {"journal unwritable", 6,
       [](agent_t* a) {
         // The journal's descriptor now names a file open for reading only.
         int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
         // dup2 puts the read-only file behind the agent's own descriptor number, so the agent
         // needs no change. The spare descriptor is closed once it has been copied.
         ASSERT_GE(ro, 0);
         ASSERT_GE(dup2(ro, a->binlog_fd), 0);
         close(ro);
       },
       "binlog write: Bad file descriptor", true},
  };
  // Spoils accumulate across cases. The second case uses device 6, so the directory left at
  // disk5.img does not affect it.
  std::string bytes = pattern(4096, 4);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(&agent_);
    outcome_t o;
    ASSERT_GT(queue(block_message(c.devno, 65536, bytes), &o), 0u);
    run();
    ASSERT_EQ(1, o.calls);
    EXPECT_EQ(kBlockFailed, o.status);
    EXPECT_NE(std::string::npos, o.error.find(c.reason)) << o.error;
    // The block decoded, so the owner can say which one failed.
    EXPECT_EQ(c.devno, o.devno);
    EXPECT_EQ(65536, o.offset);
    EXPECT_EQ(4096, o.length);
    EXPECT_EQ(0, mem_used_);
    // Only when the journal write is what fails has the image already received the bytes, which
    // shows the image is written before the journal.
    if (c.on_image) {
      EXPECT_EQ(bytes, file("disk" + std::to_string(c.devno) + ".img").substr(65536));
    }
    // A journal record would name bytes the image may not hold.
    EXPECT_EQ("", file("binlog"));
  }
}

// Three blocks at 0, 4 and 8 MiB, each smaller than 4 MiB, so none overlap. While all three are
// queued the counter holds the sum of their charges, and it returns to 0 once all have run.
TEST_F(IngestWork, JobsInWorkTogetherAreChargedUntilEachEnds) {
  std::vector<std::string> bytes = {pattern(3 * kMiB, 5), pattern(100, 6), pattern(kMiB / 2, 7)};
  std::vector<outcome_t> outcomes(bytes.size());
  size_t charged = 0;
  for (size_t i = 0; i < bytes.size(); i++)
    charged += queue(block_message(0, i * 4 * kMiB, bytes[i]), &outcomes[i]);
  EXPECT_EQ(static_cast<int64_t>(charged), mem_used_);
  run();
  for (size_t i = 0; i < bytes.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1, outcomes[i].calls);
    EXPECT_EQ(0, outcomes[i].status) << outcomes[i].error;
    EXPECT_EQ(static_cast<int64_t>(i) * 4 * kMiB, outcomes[i].offset);
    EXPECT_EQ(bytes[i], file("disk0.img").substr(i * 4 * kMiB, bytes[i].size()));
  }
  EXPECT_EQ(0, mem_used_);
  std::string binlog = file("binlog");
  EXPECT_EQ(3, std::count(binlog.begin(), binlog.end(), '\n'));
}

TEST_F(IngestWork, SyncJobReportsItsOutcomeAndHoldsTheAgentBusy) {
  struct {
    const char* name;
    bool bad_descriptor;  // an image whose descriptor cannot be synced
    int status;
    bool sync_failed;
  } cases[] = {
      {"files sync", false, 0, false},
      {"fsync fails", true, -1, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An image whose agent_image_t is default-constructed is added under the agent's lock. Its
    // fsync fails, which must give status -1, set sync_failed and name fsync in the error.
    if (c.bad_descriptor) {
      std::lock_guard<std::mutex> guard(agent_.lock);
      agent_.images.emplace(9, std::make_unique<agent_image_t>());  // fd -1
    }
    outcome_t o;
    ASSERT_EQ(0, queue_written_sync_job(&loop_, &agent_, {}, true, &o, on_sync));
    // The agent is marked busy as soon as the sync is queued, before the loop runs.
    EXPECT_EQ(1, agent_.busy);
    run();
    ASSERT_EQ(1, o.calls);
    EXPECT_EQ(c.status, o.status) << o.error;
    EXPECT_EQ(0, o.busy_at_done);
    EXPECT_EQ(c.sync_failed, agent_.sync_failed);
    if (c.bad_descriptor) {
      EXPECT_NE(std::string::npos, o.error.find("fsync")) << o.error;
    }
  }
}

}  // namespace
