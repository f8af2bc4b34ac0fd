#include "agent/reading/read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/reading/block_buffers.h"
#include "support/log_env.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t kToTheEnd = 9999999999999999999ULL;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::atomic<int> g_direct_reads{0};  // reads on a descriptor opened with O_DIRECT
std::atomic<int> g_cached_reads{0};  // reads through the page cache

bool is_direct(int fd) { return (fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

ssize_t counting_pread(int fd, void* buf, size_t n, off_t pos) {
  (is_direct(fd) ? g_direct_reads : g_cached_reads)++;
  return pread(fd, buf, n, pos);
}

// A device that opens for direct reads but refuses every one of them.
ssize_t direct_refusing_pread(int fd, void* buf, size_t n, off_t pos) {
  if (is_direct(fd)) {
    g_direct_reads++;
    errno = EINVAL;
    return -1;
  }
  g_cached_reads++;
  return pread(fd, buf, n, pos);
}

int refuse_direct_open(const char*) {
  errno = EINVAL;
  return -1;
}

}  // namespace

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/device.img";
    g_direct_reads = 0;
    g_cached_reads = 0;
    set_block_pread_fn(counting_pread);
  }
  void TearDown() override {
    set_block_pread_fn(nullptr);
    set_direct_open_fn(nullptr);
    EXPECT_EQ(0, block_buffers_in_use());
  }

  void write_file(const std::string& bytes) {
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
  }

  // Reads a whole range: the events in order (without their buffers) and
  // the bytes of its blocks end to end.
  std::vector<read_event_t> read_range(uint64_t offset, uint64_t length, std::string* bytes,
                                       bool* direct = nullptr) {
    std::vector<read_event_t> events;
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_LE(0, fd);
    off_t end = lseek(fd, 0, SEEK_END);
    {
      ReadAhead ahead(path_.c_str(), fd, offset, length, end);
      if (direct) *direct = ahead.direct_at_start();
      for (;;) {
        read_event_t ev = ahead.next();
        if (ev.kind == READ_BLOCK) bytes->append(ev.buf.get(), ev.got);
        ev.buf.reset();
        events.push_back(ev);
        if (ev.kind != READ_BLOCK && ev.kind != READ_FAILED) break;
      }
    }
    close(fd);
    return events;
  }

  // tmpfs before Linux 6.6 refuses O_DIRECT opens: the direct path cannot be
  // seen there.
  bool file_system_takes_direct_reads() const {
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECT);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  TempDir dir_{"bf-read-ahead"};
  std::string path_;
};

// Direct reads wherever position and length are sector multiples; a tail or
// a range start that is not goes through the page cache. Same bytes, same
// blocks, in order, either way.
TEST_F(ReadAheadTest, ReadsInOrderDirectWhereAlignedThroughTheCacheElsewhere) {
  write_file("probe");
  if (!file_system_takes_direct_reads()) GTEST_SKIP() << dir_.path() << " refuses O_DIRECT";
  struct {
    const char* name;
    uint64_t file_size, offset, length;
    std::vector<size_t> blocks;
    read_event_kind_t last;
    int direct, cached;
  } cases[] = {
      {"to the end", 20 * MiB, 0, kToTheEnd, {8 * MiB, 8 * MiB, 4 * MiB}, READ_FILE_END, 4, 0},
      {"range inside the file", 24 * MiB, 2 * MiB, 20 * MiB, {8 * MiB, 8 * MiB, 4 * MiB},
       READ_RANGE_END, 3, 0},
      // The direct read of the last block stops at the unaligned end of the
      // file; the read after it starts unaligned, so it is a cached one.
      {"unaligned end of the device", 12 * MiB + 100, 0, kToTheEnd, {8 * MiB, 4 * MiB + 100},
       READ_FILE_END, 2, 1},
      {"unaligned end of the range", 16 * MiB, 0, 12 * MiB + 100, {8 * MiB, 4 * MiB + 100},
       READ_RANGE_END, 1, 1},
      {"unaligned start", 20 * MiB, 100, 16 * MiB, {8 * MiB, 8 * MiB}, READ_RANGE_END, 0, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = pattern(c.file_size, static_cast<uint32_t>(c.file_size));
    write_file(file);
    g_direct_reads = 0;
    g_cached_reads = 0;
    std::string bytes;
    bool direct = false;
    auto events = read_range(c.offset, c.length, &bytes, &direct);
    EXPECT_TRUE(direct);
    ASSERT_EQ(c.blocks.size() + 1, events.size());
    uint64_t pos = c.offset;
    for (size_t i = 0; i < c.blocks.size(); i++) {
      EXPECT_EQ(READ_BLOCK, events[i].kind);
      EXPECT_EQ(pos, events[i].pos);
      EXPECT_EQ(c.blocks[i], events[i].got);
      pos += events[i].got;
    }
    EXPECT_EQ(c.last, events.back().kind);
    EXPECT_TRUE(bytes == file.substr(c.offset, pos - c.offset));
    EXPECT_EQ(c.direct, g_direct_reads.load());
    EXPECT_EQ(c.cached, g_cached_reads.load());
  }
}

// Some devices and file systems refuse O_DIRECT when opened.
TEST_F(ReadAheadTest, RefusedDirectOpenReadsThroughThePageCache) {
  std::string file = pattern(20 * MiB, 3);
  write_file(file);
  set_direct_open_fn(refuse_direct_open);
  size_t mark = log_mark();
  std::string bytes;
  bool direct = true;
  read_range(0, kToTheEnd, &bytes, &direct);
  EXPECT_FALSE(direct);
  EXPECT_TRUE(bytes == file);
  EXPECT_EQ(0, g_direct_reads.load());
  EXPECT_EQ(4, g_cached_reads.load());
  EXPECT_NE(std::string::npos, log_since(mark).find("direct reads refused for " + path_));
}

// Others accept the open and refuse the read: that block is read again
// through the page cache, and so is the rest of the range.
TEST_F(ReadAheadTest, RefusedDirectReadRereadsTheBlockAndStaysCached) {
  std::string file = pattern(20 * MiB, 4);
  write_file(file);
  set_block_pread_fn(direct_refusing_pread);
  std::string bytes;
  auto events = read_range(0, kToTheEnd, &bytes);
  EXPECT_TRUE(bytes == file);
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ(READ_FILE_END, events.back().kind);
  EXPECT_EQ(1, g_direct_reads.load());
  EXPECT_EQ(4, g_cached_reads.load());
}

// The reader may stop taking events at any point (the process ends, a test
// gives up): the read-ahead stops and every buffer it read comes back.
TEST_F(ReadAheadTest, DestroyedMidRangeStopsAndReturnsEveryBuffer) {
  write_file(pattern(48 * MiB, 5));
  int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_LE(0, fd);
  {
    ReadAhead ahead(path_.c_str(), fd, 0, kToTheEnd, 48 * MiB);
    read_event_t first = ahead.next();
    EXPECT_EQ(READ_BLOCK, first.kind);
    EXPECT_EQ(0u, first.pos);
  }
  close(fd);
  EXPECT_LE(g_direct_reads.load(), kReadAheadBlocks + 1);
}
