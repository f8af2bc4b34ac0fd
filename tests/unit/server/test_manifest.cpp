// The manifest reader: a well-formed manifest read in full, every kind of
// malformed line refused with its line number, and the repair-list line.
#include "server/manifest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// The smallest header accepted: type manifest, version 1. Every accepted manifest starts with such
// a line.
const char kHeader[] = "{\"type\":\"manifest\",\"version\":1}\n";
// Disk 0 with a size of 68719476736 bytes (64 GiB).
const char kDisk0[] = "{\"type\":\"disk\",\"devno\":0,\"path\":\"/dev/sda\",\"size\":68719476736}\n";

// Wraps the given fields in a block-type object on its own newline-terminated line.
std::string block(const std::string& fields) { return "{\"type\":\"block\"," + fields + "}\n"; }

int read(const std::string& text, manifest_t* m, std::string* error) {
  std::istringstream in(text);
  return read_manifest(in, m, error);
}

// Shows what is accepted: extra header fields and a CRLF ending, a blank line, devno 4095 at the
// top of its range with size 0, unknown fields such as model, id and server, a negative id, and a
// last line without a newline. The second block at offset 9223372036854775806 with length 1 ends
// exactly at the int64 maximum.
TEST(Manifest, ReadsDisksAndBlocksIgnoringUnknownFields) {
  const std::string text = std::string("{\"type\":\"manifest\",\"version\":1,\"agent\":\"x\",\"created\":17}\r\n") +
                           kDisk0 +
                           "\n"  // blank lines are allowed
                           "{\"type\":\"disk\",\"devno\":4095,\"path\":\"/dev/sdb\",\"size\":0,\"model\":\"?\"}\n"
                           "{\"type\":\"block\",\"devno\":0,\"offset\":0,\"length\":8388608,"
                           "\"xxh64\":\"9f86d081884c7d65\",\"id\":123,\"server\":\"10.0.0.5\"}\n"
                           "{\"type\":\"block\",\"devno\":0,\"offset\":9223372036854775806,\"length\":1,"
                           "\"xxh64\":\"0000000000000000\",\"id\":-4}";  // no final newline
  manifest_t m;
  std::string error;
  ASSERT_EQ(0, read(text, &m, &error)) << error;
  ASSERT_EQ(2u, m.disks.size());
  EXPECT_EQ(0, m.disks[0].devno);
  EXPECT_EQ("/dev/sda", m.disks[0].path);
  EXPECT_EQ(68719476736, m.disks[0].size);
  EXPECT_EQ(4095, m.disks[1].devno);
  EXPECT_EQ(0, m.disks[1].size);
  ASSERT_EQ(2u, m.blocks.size());
  EXPECT_EQ(0, m.blocks[0].offset);
  EXPECT_EQ(8388608, m.blocks[0].length);
  EXPECT_EQ(0x9f86d081884c7d65u, m.blocks[0].xxh64);
  EXPECT_EQ(123, m.blocks[0].id);
  EXPECT_EQ(9223372036854775806, m.blocks[1].offset);
  EXPECT_EQ(-4, m.blocks[1].id);
}

TEST(Manifest, MalformedLinesAreRefusedWithTheirNumber) {
  // A valid block at 0/4096 with id 1. The duplicate-position case repeats 0/4096 with id 2, and
  // the duplicate-id case reuses id 1 at 4096.
  const std::string ok_fields = "\"devno\":0,\"offset\":0,\"length\":4096,\"xxh64\":\"0123456789abcdef\",\"id\":1";
  struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty input", "", "empty manifest"},
      {"only blank lines", "\n  \n", "empty manifest"},
      {"no header", std::string(kDisk0), "line 1: the first line must be"},
      {"version 2", "{\"type\":\"manifest\",\"version\":2}\n", "line 1: unsupported manifest version"},
      {"version as text", "{\"type\":\"manifest\",\"version\":\"1\"}\n", "line 1: unsupported manifest version"},
      {"not JSON", std::string(kHeader) + "{\"type\":\"disk\",\n", "line 2: not JSON"},
      {"two objects on a line", std::string(kHeader) + "{\"type\":\"disk\"} {\"type\":\"disk\"}\n", "line 2: not JSON"},
      {"an array", std::string(kHeader) + "[1,2]\n", "line 2: not a JSON object"},
      {"a comment", std::string(kHeader) + "// hi\n", "line 2: not JSON"},
      {"deep nesting", std::string(kHeader) + std::string(5000, '[') + "\n", "line 2: not JSON"},
      {"duplicate key", std::string(kHeader) + "{\"type\":\"disk\",\"type\":\"disk\"}\n", "line 2: not JSON"},
      {"no type", std::string(kHeader) + "{\"devno\":0}\n", "line 2: no \"type\""},
      {"unknown type", std::string(kHeader) + "{\"type\":\"volume\"}\n", "line 2: unknown type \"volume\""},
      {"disk without size", std::string(kHeader) + "{\"type\":\"disk\",\"devno\":0,\"path\":\"/dev/sda\"}\n",
       "line 2: no \"size\""},
      {"disk size below -1", std::string(kHeader) + "{\"type\":\"disk\",\"devno\":0,\"path\":\"p\",\"size\":-2}\n",
       "line 2: \"size\" must be an integer from -1"},
      {"offline not a boolean",
       std::string(kHeader) + "{\"type\":\"disk\",\"devno\":0,\"path\":\"p\",\"size\":0,\"offline\":1}\n",
       "line 2: \"offline\" must be true or false"},
      {"verifiable not a boolean",
       std::string(kHeader) + kDisk0 +
           block("\"devno\":0,\"offset\":0,\"length\":1,\"xxh64\":\"0123456789abcdef\",\"id\":9,\"verifiable\":\"no\""),
       "line 3: \"verifiable\" must be true or false"},
      {"disk path a number", std::string(kHeader) + "{\"type\":\"disk\",\"devno\":0,\"path\":7,\"size\":1}\n",
       "line 2: \"path\" must be a string"},
      {"disk twice", std::string(kHeader) + kDisk0 + kDisk0, "line 3: disk 0 listed twice"},
      {"devno 4096", std::string(kHeader) + "{\"type\":\"disk\",\"devno\":4096,\"path\":\"p\",\"size\":1}\n",
       "line 2: \"devno\" must be an integer from 0 to 4095"},
      {"offset as float", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":0.0,\"length\":1,\"xxh64\":\"0123456789abcdef\",\"id\":1"),
       "line 3: \"offset\" must be an integer"},
      {"offset huge", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":18446744073709551615,\"length\":1,\"xxh64\":\"0123456789abcdef\",\"id\":1"),
       "line 3: \"offset\" must be an integer"},
      {"length 0", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":0,\"length\":0,\"xxh64\":\"0123456789abcdef\",\"id\":1"),
       "line 3: \"length\" must be an integer from 1"},
      {"end past int64", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":9223372036854775806,\"length\":2,\"xxh64\":\"0123456789abcdef\",\"id\":1"),
       "line 3: \"length\" must be an integer from 1 to 1"},
      {"hash upper case", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":0,\"length\":1,\"xxh64\":\"0123456789ABCDEF\",\"id\":1"),
       "line 3: \"xxh64\" must be 16 lowercase hex digits"},
      {"hash short", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":0,\"length\":1,\"xxh64\":\"0123456789abcde\",\"id\":1"),
       "line 3: \"xxh64\" must be 16"},
      {"hash a number", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":0,\"length\":1,\"xxh64\":123,\"id\":1"),
       "line 3: \"xxh64\" must be 16"},
      {"no id", std::string(kHeader) + kDisk0 + block("\"devno\":0,\"offset\":0,\"length\":1,\"xxh64\":\"0123456789abcdef\""),
       "line 3: no \"id\""},
      {"position twice", std::string(kHeader) + kDisk0 + block(ok_fields) +
                             block("\"devno\":0,\"offset\":0,\"length\":4096,\"xxh64\":\"0123456789abcdef\",\"id\":2"),
       "line 4: position listed twice"},
      {"id twice", std::string(kHeader) + kDisk0 + block(ok_fields) +
                       block("\"devno\":0,\"offset\":4096,\"length\":4096,\"xxh64\":\"0123456789abcdef\",\"id\":1"),
       "line 4: id 1 listed twice"},
      {"block without its disk", std::string(kHeader) + kDisk0 + "\n" +
                                     block("\"devno\":3,\"offset\":0,\"length\":1,\"xxh64\":\"0123456789abcdef\",\"id\":9"),
       "line 4: block of devno 3 without a disk line"},
      {"line too long", std::string(kHeader) + "{\"type\":\"disk\",\"path\":\"" + std::string(kManifestMaxLine, 'x') + "\"}\n",
       "line 2: longer than 65536 bytes"},
      {"NUL bytes", std::string(kHeader) + std::string("{\"type\":\0\"disk\"}\n", 17), "line 2: not JSON"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest_t m;
    std::string error;
    EXPECT_EQ(-1, read(c.text, &m, &error));
    // find returning 0 means the error begins with the expected text, which also checks the line
    // number prefix.
    EXPECT_EQ(0u, error.find(c.error)) << error;
  }
}

// Disks offline or of unknown size, and blocks the agent cannot vouch for.
TEST(Manifest, OfflineDisksAndUnverifiableBlocks) {
  // Disks 1 and 2 are offline, disk 3 is online with size 0, and disk 4 sets offline to false
  // explicitly. The third block has no verifiable field and is read as verifiable.
  const std::string text = std::string(kHeader) + kDisk0 +
                           "{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/sdb\",\"size\":0,\"offline\":true}\n"
                           "{\"type\":\"disk\",\"devno\":2,\"path\":\"/dev/sdc\",\"size\":-1,\"offline\":true}\n"
                           "{\"type\":\"disk\",\"devno\":3,\"path\":\"/dev/sdd\",\"size\":0}\n"
                           "{\"type\":\"disk\",\"devno\":4,\"path\":\"/dev/sde\",\"size\":5,\"offline\":false}\n" +
                           block("\"devno\":0,\"offset\":0,\"length\":1,\"xxh64\":\"0123456789abcdef\",\"id\":9,"
                                 "\"verifiable\":false") +
                           block("\"devno\":0,\"offset\":1,\"length\":1,\"xxh64\":\"0123456789abcdef\",\"id\":10,"
                                 "\"verifiable\":true") +
                           block("\"devno\":1,\"offset\":1,\"length\":1,\"xxh64\":\"0123456789abcdef\",\"id\":11");
  manifest_t m;
  std::string error;
  ASSERT_EQ(0, read(text, &m, &error)) << error;
  ASSERT_EQ(5u, m.disks.size());
  // Only a disk with a medium and a size above 0 has a size to check.
  const bool known[] = {true, false, false, false, true};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(known[i], m.disks[i].size_known()) << i;
  // A size of -1 is kept as it is, not turned into 0.
  EXPECT_EQ(-1, m.disks[2].size);
  ASSERT_EQ(3u, m.blocks.size());
  EXPECT_FALSE(m.blocks[0].verifiable);
  EXPECT_TRUE(m.blocks[1].verifiable);
  EXPECT_TRUE(m.blocks[2].verifiable);
}

// The repair list is read by the agent's `forget`: pin its bytes.
TEST(Manifest, RepairLineNamesThePositionOnly) {
  // The offset is 9223372036854775807 - 8388608 = 9223372036846387199, so the block ends exactly
  // at the int64 maximum. The line carries only devno, offset and length, with no hash or id.
  std::string line = manifest_block_line(2, 9223372036854775807 - 8388608, 8388608);
  EXPECT_EQ("{\"type\":\"block\",\"devno\":2,\"offset\":9223372036846387199,\"length\":8388608}\n", line);
}

}  // namespace
