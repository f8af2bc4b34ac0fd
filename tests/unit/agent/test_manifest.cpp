// The manifest's bytes (pinned: the server's verify reads them) and the
// repair list reader: what it takes, what it refuses, and that a refusal
// names the line and keeps nothing.
#include "agent/manifest.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

disk_info_t disk(const char* name, int index, int64_t size) {
  disk_info_t d{};
  snprintf(d.name, sizeof d.name, "%s", name);
  d.device_index = index;
  d.size = size;
  return d;
}

TEST(Manifest, GoldenLines) {
  disk_info_t a = disk("/dev/sdx", 0, 67108864), b = disk("/dev/nvme9n1", 1, -1);
  std::vector<ledger_row_t> rows = {{0, 8388608, 8388608, 0x9f86d081884c7d65ULL, 12, "10.0.0.5"},
                                    {1, 0, 4096, 1, 13, "fe80::1%eth0"}};
  EXPECT_EQ(
      "{\"type\":\"manifest\",\"version\":1}\n"
      "{\"type\":\"disk\",\"devno\":0,\"path\":\"/dev/sdx\",\"size\":67108864}\n"
      "{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/nvme9n1\",\"size\":-1,\"offline\":true}\n"
      "{\"type\":\"block\",\"devno\":0,\"offset\":8388608,\"length\":8388608,"
      "\"xxh64\":\"9f86d081884c7d65\",\"id\":12,\"server\":\"10.0.0.5\"}\n"
      "{\"type\":\"block\",\"devno\":1,\"offset\":0,\"length\":4096,"
      "\"xxh64\":\"0000000000000001\",\"id\":13,\"server\":\"fe80::1%eth0\"}\n",
      format_manifest({&a, &b}, rows));
}

// A disk removed (device numbers shifted) or one that shrank leaves rows
// behind that name nothing the server must hold.
TEST(Manifest, RowsOffTheCurrentDisksAreLeftOut) {
  disk_info_t a = disk("/dev/sdx", 0, 16777216), b = disk("/dev/sdy", 1, -1);
  std::vector<ledger_row_t> rows = {{0, 8388608, 8388608, 1, 1, "s"},   // ends at the disk's end
                                    {0, 12582912, 8388608, 2, 2, "s"},  // past the end
                                    {1, 1LL << 40, 4096, 3, 3, "s"},    // size unknown: kept
                                    {2, 0, 4096, 4, 4, "s"}};           // no disk 2 any more
  std::string text = format_manifest({&a, &b}, rows);
  EXPECT_NE(std::string::npos, text.find("\"id\":1,"));
  EXPECT_EQ(std::string::npos, text.find("\"id\":2,"));
  EXPECT_NE(std::string::npos, text.find("\"id\":3,"));
  EXPECT_EQ(std::string::npos, text.find("\"id\":4,"));
}

// A disk without a medium (size 0) or of unknown size (-1) says so, so that
// verify neither checks nor cuts its image.
TEST(Manifest, OfflineAndUnknownSizeDisks) {
  disk_info_t gone = disk("/dev/sdc", 0, 0), unknown = disk("/dev/sdd", 1, -1),
              flagged = disk("/dev/sde", 2, 4096);
  gone.is_offline = true;
  flagged.is_offline = true;
  std::vector<ledger_row_t> rows = {{0, 8388608, 8388608, 1, 1, "s"},
                                    {1, 0, 4096, 2, 2, "s"},
                                    {2, 8388608, 8388608, 3, 3, "s"}};
  std::string text = format_manifest({&gone, &unknown, &flagged}, rows);
  EXPECT_NE(std::string::npos,
            text.find("{\"type\":\"disk\",\"devno\":0,\"path\":\"/dev/sdc\",\"size\":0,\"offline\":true}\n"));
  EXPECT_NE(std::string::npos,
            text.find("{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/sdd\",\"size\":-1,\"offline\":true}\n"));
  EXPECT_NE(std::string::npos, text.find("\"size\":4096,\"offline\":true}\n"));
  EXPECT_EQ(std::string::npos, text.find("\"id\":1,"));  // no medium: nothing to hold
  EXPECT_NE(std::string::npos, text.find("\"id\":2,"));  // size unknown: kept
}

// An acknowledged row that a newer row, never acknowledged, overlaps on the
// same server and device is written "verifiable":false: the server may hold
// the newer row's bytes. The acknowledged row is always [8 MiB, 16 MiB) of
// device 0, server "s", id 10.
TEST(Manifest, RowsOverwrittenByUnconfirmedRowsAreNotVerifiable) {
  const int64_t MiB = 1048576;
  static const struct {
    const char* name;
    ledger_row_t unconfirmed;
    bool verifiable;
  } cases[] = {
      {"same position, newer", {0, 8 * MiB, 8388608, 7, 11, "s"}, false},
      {"contained, newer", {0, 9 * MiB, 4096, 7, 11, "s"}, false},
      {"straddling the start, newer", {0, 5 * MiB, 8388608, 7, 11, "s"}, false},
      {"straddling the end, newer", {0, 15 * MiB, 8388608, 7, 11, "s"}, false},
      {"same position, older", {0, 8 * MiB, 8388608, 7, 9, "s"}, true},
      {"touching the start", {0, 0, 8388608, 7, 11, "s"}, true},
      {"touching the end", {0, 16 * MiB, 8388608, 7, 11, "s"}, true},
      {"another device", {1, 8 * MiB, 8388608, 7, 11, "s"}, true},
      {"another server", {0, 8 * MiB, 8388608, 7, 11, "t"}, true},
  };
  disk_info_t a = disk("/dev/sdx", 0, 64 * MiB), b = disk("/dev/sdy", 1, 64 * MiB);
  const ledger_row_t acked = {0, 8 * MiB, 8388608, 1, 10, "s"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A far row of the same device ahead of it must not hide the overlap.
    unconfirmed_rows_t unconfirmed({{0, 40 * MiB, 8388608, 7, 12, "s"}, c.unconfirmed});
    EXPECT_EQ(!c.verifiable, unconfirmed.overwrite(acked));
    std::string text = format_manifest({&a, &b}, {acked}, unconfirmed);
    EXPECT_EQ(c.verifiable, text.find("\"verifiable\":false") == std::string::npos) << text;
  }
  EXPECT_EQ("{\"type\":\"block\",\"devno\":0,\"offset\":8388608,\"length\":8388608,"
            "\"xxh64\":\"0000000000000001\",\"id\":10,\"server\":\"s\",\"verifiable\":false}\n",
            manifest_block_line(acked, false));
}

TEST(Manifest, PathsAreJsonStrings) {
  disk_info_t a = disk("/dev/odd\"name\\", 0, 1);
  std::string text = format_manifest({&a}, {});
  EXPECT_NE(std::string::npos, text.find("\"path\":\"/dev/odd\\\"name\\\\\""));
}

TEST(RepairList, ReadsBlockLinesAndSkipsTheRest) {
  std::vector<block_position_t> p;
  std::string error;
  ASSERT_EQ(0, parse_repair_list(
                   "{\"type\":\"manifest\",\"version\":1}\n"
                   "{\"type\":\"disk\",\"devno\":0,\"path\":\"/dev/sdx\",\"size\":1}\n"
                   "\n"
                   "{\"type\":\"block\",\"devno\":2,\"offset\":16777216,\"length\":8388608,\"xxh64\":\"ab\"}\r\n"
                   "  {\"length\":4096,\"offset\":0,\"devno\":0,\"type\":\"block\"}\n",
                   &p, &error))
      << error;
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(2, p[0].devno);
  EXPECT_EQ(16777216, p[0].offset);
  EXPECT_EQ(8388608, p[0].size);
  EXPECT_EQ(0, p[1].devno);
  EXPECT_EQ(4096, p[1].size);
}

TEST(RepairList, RefusesAndNamesTheLine) {
  static const struct {
    const char* name;
    const char* line;
    const char* why;
  } kCases[] = {
      {"not JSON", "devno 0 offset 0", "not JSON"},
      {"an array", "[1,2,3]", "not a JSON object"},
      {"missing devno", "{\"type\":\"block\",\"offset\":0,\"length\":1}", "no valid devno"},
      {"negative devno", "{\"type\":\"block\",\"devno\":-1,\"offset\":0,\"length\":1}", "no valid devno"},
      {"devno as text", "{\"type\":\"block\",\"devno\":\"0\",\"offset\":0,\"length\":1}", "no valid devno"},
      {"fractional offset", "{\"type\":\"block\",\"devno\":0,\"offset\":0.5,\"length\":1}", "no valid offset"},
      {"offset beyond 64 bits", "{\"type\":\"block\",\"devno\":0,\"offset\":18446744073709551616,\"length\":1}",
       "no valid offset"},
      {"zero length", "{\"type\":\"block\",\"devno\":0,\"offset\":0,\"length\":0}", "no valid length"},
      {"length over a block", "{\"type\":\"block\",\"devno\":0,\"offset\":0,\"length\":8388609}",
       "no valid length"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<block_position_t> p;
    std::string error;
    std::string text = std::string("{\"type\":\"block\",\"devno\":0,\"offset\":0,\"length\":1}\n") + c.line + "\n";
    EXPECT_EQ(-1, parse_repair_list(text, &p, &error));
    EXPECT_EQ(std::string("line 2: ") + c.why, error);
    EXPECT_TRUE(p.empty());
  }
}

}  // namespace
