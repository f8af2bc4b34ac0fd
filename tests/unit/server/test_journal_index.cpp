// The journal index: record lines parsed strictly, a journal file read into
// the newest record per position (bad lines counted, long ones skipped even
// across read boundaries), and the question whether a later record at
// another position overlaps a block.
#include "server/journal_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

TEST(JournalIndex, RecordLinesAreParsedStrictly) {
  struct {
    const char* line;
    bool ok;
  } cases[] = {
      {"1700000000 0 0 100 1f2e3d4c5b6a7988", true},
      {"0 4095 9223372036854775806 1 ffffffffffffffff", true},
      {"1700000000 4096 0 100 1f2e3d4c5b6a7988", false},   // devno out of range
      {"1700000000 0 0 0 1f2e3d4c5b6a7988", false},        // empty block
      {"1700000000 0 9223372036854775807 1 1f2e3d4c5b6a7988", false},  // end past int64
      {"1700000000 0 99999999999999999999 1 1f2e3d4c5b6a7988", false}, // 20 digits
      {"1700000000 0 -8 100 1f2e3d4c5b6a7988", false},
      {"1700000000  0 0 100 1f2e3d4c5b6a7988", false},     // two spaces
      {"1700000000\t0 0 100 1f2e3d4c5b6a7988", false},
      {" 1700000000 0 0 100 1f2e3d4c5b6a7988", false},
      {"1700000000 0 0 100 1f2e3d4c5b6a7988 ", false},
      {"1700000000 0 0 100 1F2E3D4C5B6A7988", false},      // upper case
      {"1700000000 0 0 100 1f2e3d4c5b6a798", false},       // 15 digits
      {"1700000000 0 0 100 1f2e3d4c5b6a79880", false},     // 17 digits
      {"1700000000 0 0 100 1f2e3d4c5b6a7988\r", false},
      {"1700000000 0 0 100", false},
      {"", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    journal_record_t r;
    EXPECT_EQ(c.ok, parse_journal_record(c.line, strlen(c.line), &r));
  }
  journal_record_t r;
  const char* good = "1700000001 3 8388608 4096 00000000000000ff";
  ASSERT_TRUE(parse_journal_record(good, strlen(good), &r));
  EXPECT_EQ(1700000001, r.when);
  EXPECT_EQ(3, r.devno);
  EXPECT_EQ(8388608, r.offset);
  EXPECT_EQ(4096, r.length);
  EXPECT_EQ(0xffu, r.hash);
}

class JournalFile : public ::testing::Test {
 protected:
  // Writes `text` as the journal and indexes it.
  void index(const std::string& text) {
    const std::string path = tmp_.path() + "/binlog";
    write_file(path, text);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string error;
    j_ = journal_index_t{};
    ASSERT_EQ(0, journal_index_read(fd, &j_, &error)) << error;
    close(fd);
  }
  TempDir tmp_{"bf_journal"};
  journal_index_t j_;
};

TEST_F(JournalFile, KeepsTheNewestRecordPerPositionAndCountsBadLines) {
  std::string text =
      "1 0 0 4096 000000000000000a\n"          // record 1
      "2 0 4096 4096 000000000000000b\n"       // record 2
      "garbage\n"                              // line 3
      "3 0 0 4096 000000000000000c\n"          // record 3: newer at 0/4096
      + std::string(3 << 20, 'x') + "\n"       // line 5: 3 MiB, spans reads
      + std::string(100, '\0') + "\n"          // line 6: zeros after a crash
      "4 1 0 4096 000000000000000d\n"          // record 4
      "5 0 0 2048 000000000000000e";           // record 5, no final newline
  index(text);
  EXPECT_EQ(5u, j_.records);
  EXPECT_EQ(3u, j_.unparsable);
  EXPECT_EQ(3u, j_.first_unparsable);
  const journal_entry_t* e = journal_newest(j_, 0, 0, 4096);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0xcu, e->hash);
  EXPECT_EQ(3u, e->seq);
  ASSERT_NE(nullptr, journal_newest(j_, 0, 0, 2048));
  EXPECT_EQ(5u, journal_newest(j_, 0, 0, 2048)->seq);
  EXPECT_EQ(0xdu, journal_newest(j_, 1, 0, 4096)->hash);
  EXPECT_EQ(nullptr, journal_newest(j_, 0, 4096, 2048));  // same offset, other length
  EXPECT_EQ(nullptr, journal_newest(j_, 2, 0, 4096));
  EXPECT_EQ(3u, j_.positions[0].size());  // 0/2048, 0/4096, 4096/4096, sorted
  EXPECT_EQ(2048, j_.positions[0][0].length);
}

TEST_F(JournalFile, EmptyJournalHasNothing) {
  index("");
  EXPECT_EQ(0u, j_.records);
  EXPECT_EQ(0u, j_.unparsable);
  EXPECT_EQ(nullptr, journal_newest(j_, 0, 0, 4096));
  EXPECT_EQ(nullptr, journal_later_overlap(j_, 0, 0, 4096, 0));
}

TEST_F(JournalFile, LaterRecordOverlappingAtAnotherPositionIsFound) {
  // The block of interest is 0/8192 at 8192, record 2.
  const std::string block = "2 0 8192 8192 000000000000000b\n";
  struct {
    const char* name;
    std::string before, after;  // records before and after the block's
    bool overwritten;
  } cases[] = {
      {"nothing else", "", "", false},
      {"later, covers its start", "", "3 0 4096 8192 0000000000000001\n", true},
      {"later, covers its end", "", "3 0 12288 8192 0000000000000001\n", true},
      {"later, inside it", "", "3 0 9000 10 0000000000000001\n", true},
      {"later, around it", "", "3 0 0 32768 0000000000000001\n", true},
      {"later, ends where it starts", "", "3 0 0 8192 0000000000000001\n", false},
      {"later, starts where it ends", "", "3 0 16384 8192 0000000000000001\n", false},
      {"later, other disk", "", "3 1 8192 8192 0000000000000001\n", false},
      {"earlier, overlapping", "1 0 4096 8192 0000000000000001\n", "", false},
      {"later, same position", "", "3 0 8192 8192 000000000000000b\n", false},
      {"earlier overlap rewritten later", "1 0 4096 8192 0000000000000001\n",
       "3 0 4096 8192 0000000000000001\n", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    index(c.before + block + c.after);
    const journal_entry_t* e = journal_newest(j_, 0, 8192, 8192);
    ASSERT_NE(nullptr, e);
    const journal_entry_t* by = journal_later_overlap(j_, 0, 8192, 8192, e->seq);
    EXPECT_EQ(c.overwritten, by != nullptr);
  }
}

// Whether later records cover a block whole, and which one an overwritten
// block is reported against: the newest, the one a compaction always keeps.
TEST_F(JournalFile, LaterRecordsCoveringABlockWholeAreFound) {
  const std::string block = "2 0 8192 8192 000000000000000b\n";  // 0/8192 at 8192
  struct {
    const char* name;
    std::string before, after;
    bool covered;
    int64_t newest_offset;  // of the newest later overlap; -1: none
  } cases[] = {
      {"one around it", "", "3 0 0 32768 0000000000000001\n", true, 0},
      {"two meeting inside it", "", "3 0 4096 8192 0000000000000001\n4 0 12288 8192 0000000000000001\n", true, 12288},
      {"two with a gap of a byte", "", "3 0 4096 8191 0000000000000001\n4 0 12288 8192 0000000000000001\n", false, 12288},
      {"one short of its end", "", "3 0 8192 8191 0000000000000001\n", false, 8192},
      {"older one around it does not count", "1 0 0 32768 0000000000000001\n", "", false, -1},
      {"older and newer together do not count", "1 0 0 12288 0000000000000001\n",
       "3 0 12288 8192 0000000000000001\n", false, 12288},
      {"other disk", "", "3 1 0 32768 0000000000000001\n", false, -1},
      {"the newest named, not the first", "", "3 0 0 12288 0000000000000001\n4 0 12288 8192 0000000000000001\n5 0 10000 100 0000000000000001\n", true, 10000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    index(c.before + block + c.after);
    const journal_entry_t* e = journal_newest(j_, 0, 8192, 8192);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.covered, journal_later_covers(j_, 0, 8192, 8192, e->seq));
    const journal_entry_t* by = journal_later_overlap(j_, 0, 8192, 8192, e->seq);
    EXPECT_EQ(c.newest_offset, by != nullptr ? by->offset : -1);
  }
  // A position without a record of its own: every record counts.
  index("1 0 0 8192 0000000000000001\n2 0 8192 8192 0000000000000001\n");
  EXPECT_TRUE(journal_later_covers(j_, 0, 4096, 8192, 0));
  EXPECT_FALSE(journal_later_covers(j_, 0, 4096, 16384, 0));
}

}  // namespace
