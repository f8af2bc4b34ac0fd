/*
 * Checks the MBR and GPT readers against small disk images, some partitioned by sfdisk on a sparse
 * file and some laid out byte by byte with put_entry. The PartitionImages fixture owns a temporary
 * directory, writes and patches images in it, and runs gpt_main as a command with stdout and
 * stderr captured. Tests that need sfdisk skip when it is missing. get_device_partition_size is
 * driven through primary, logical and extended entries and a looping EBR chain. mbr_parse is
 * called on single tables to see how it moves base and next.
 */
#include "agent/inventory/mbrgpt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Turns a count of 512-byte sectors into the byte offsets and sizes that the partition calls use;
// for example, sectors(2048) = 1048576.
int64_t sectors(int64_t n) { return n * 512; }

// Owns a temporary directory of small images written by sfdisk or by hand.
class PartitionImages : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // Image of `size` bytes partitioned by sfdisk from `table`.
  std::string sfdisk_image(const char* name, const char* size, const std::string& table) {
    // An empty path tells the caller that sfdisk is missing, so the test skips rather than fails.
    if (system("command -v sfdisk >/dev/null") != 0) return "";
    std::string img = dir_ + "/" + name;
    // truncate gives a file of the requested size. printf turns the table's \n escapes into lines
    // for sfdisk, and --no-tell-kernel keeps sfdisk from asking the kernel to reread the image.
    std::string cmd = "truncate -s " + std::string(size) + " '" + img + "' && printf '" + table +
                      "' | sfdisk --no-tell-kernel -q '" + img + "' >/dev/null";
    EXPECT_EQ(0, system(cmd.c_str()));
    return img;
  }
  std::string raw_image(const char* name, const std::vector<uint8_t>& bytes) {
    std::string img = dir_ + "/" + name;
    FILE* f = fopen(img.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return img;
  }
  // Writes raw bytes at a file offset with pwrite, leaving the rest of the sfdisk image alone.
  // Integers go in host byte order, which matches GPT's little-endian fields on little-endian
  // hosts.
  void patch(const std::string& img, off_t at, const void* bytes, size_t len) {
    int fd = open(img.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(len), pwrite(fd, bytes, len, at));
    close(fd);
  }
  int gpt(const std::string& img, std::string* out, std::string* err) {
    std::string prog = "gptdump";
    char* argv[] = {&prog[0], const_cast<char*>(img.c_str()), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = gpt_main(2, argv);
    *out = testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return r;
  }

  TempDir tmp_{"bf-mbrgpt"};
  std::string dir_;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fills MBR slot 0 to 3. Entries start at byte 446 and are 16 bytes each, with the type at entry
// byte 4 and the first sector and count little-endian at bytes 8 and 12, so slot 2 starts at 478.
// The function also sets the 0x55 0xAA mark.
void put_entry(std::vector<uint8_t>& sector, int slot, uint8_t type, uint32_t first, uint32_t count) {
  uint8_t* e = sector.data() + 446 + 16 * slot;
  e[4] = type;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<uint8_t>(first >> (8 * i));
    e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

TEST_F(PartitionImages, GptDumpPrintsHeaderAndUsedEntries) {
  std::string img = sfdisk_image("gpt.img", "8M",
                                 "label: gpt\\nstart=2048, size=2048, name=one\\n"
                                 "start=4096, size=2048, name=two\\nstart=8192, size=4096, name=three\\n");
  if (img.empty()) GTEST_SKIP() << "sfdisk is not installed";
  std::string out, err;
  ASSERT_EQ(0, gpt(img, &out, &err));
  EXPECT_EQ("", err);
  EXPECT_EQ(0u, out.find("##### Primary GPT Header #####\nSignature : EFI PART\nGPT Revision : 65536\n"
                         "Header Size : 92\n"));
  EXPECT_NE(std::string::npos, out.find("Current LBA : 0x00000001\n"));
  EXPECT_NE(std::string::npos, out.find("Start Partition Entries : 0x00000002\n"));
  EXPECT_NE(std::string::npos, out.find("Number of Partition Entries : 128\nPartition Entry Size : 0x00000080\n"));
  EXPECT_EQ(3u, count(out, "##### GUID Partition Entries ["));
  // Entry [2] covers LBAs 8192 to 12287, so its offsets are 8192 × 512 = 0x400000 and 12287 × 512
  // = 6290944 = 0x5FFE00.
  EXPECT_NE(std::string::npos,
            out.find("##### GUID Partition Entries [2] #####\nFirst LBA : 8192\n\t=> Disk Offset : 0x00400000\n"
                     "Last LBA : 12287\n\t=> Disk Offset : 0x005FFE00\nPartition Name : t"));
}

TEST_F(PartitionImages, GptDumpNeverReadsPastTheBlock) {
  std::string img = sfdisk_image("gpt.img", "8M", "label: gpt\\nstart=2048, size=2048\\n");
  if (img.empty()) GTEST_SKIP() << "sfdisk is not installed";
  // A header announcing 100000 entries, and a used entry in the last slot.
  uint32_t many = 100000;
  // The GPT header is LBA 1, at file offset 512, and its byte 80 holds the entry count, which is
  // raised here far past the 128 entries sfdisk wrote.
  patch(img, 512 + 80, &many, sizeof many);
  uint64_t lbas[2] = {3000, 3999};
  // Entries start at offset 1024 and are 128 bytes each, and slot 127 gets its first and last LBA
  // at entry bytes 32 and 40. Only two entries are printed, the last slot among them, which shows
  // the dump stops after 128.
  patch(img, 1024 + 127 * 128 + 32, lbas, sizeof lbas);
  std::string out, err;
  ASSERT_EQ(0, gpt(img, &out, &err));
  EXPECT_EQ(2u, count(out, "##### GUID Partition Entries ["));
  EXPECT_NE(std::string::npos, out.find("##### GUID Partition Entries [127] #####\n"));
}

TEST_F(PartitionImages, GptDumpErrors) {
  std::string out, err;
  // 17407 bytes is one byte short of 1024 + 128 × 128 = 17408, the end of the entry array, and is
  // reported as a read error.
  EXPECT_EQ(1, gpt(raw_image("short.img", std::vector<uint8_t>(17407)), &out, &err));
  EXPECT_EQ("Error reading gpt\n", err);
  EXPECT_EQ(1, gpt(dir_ + "/missing.img", &out, &err));
  EXPECT_EQ("Error opening gpt file\n", err);
  std::string prog = "gptdump";
  char* argv[] = {&prog[0], nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, gpt_main(1, argv));
  EXPECT_EQ("Usage: gptdump <file name>\n", testing::internal::GetCapturedStderr());
}

TEST_F(PartitionImages, DosPartitionSizeAtOffset) {
  std::string img = sfdisk_image("dos.img", "64M",
                                 "label: dos\\nstart=2048, size=20480, type=83, bootable\\n"
                                 "start=22528, size=10240, type=83\\nstart=43008, size=88064, type=5\\n"
                                 "start=45056, size=20480, type=83\\nstart=67584, size=8192, type=83\\n");
  if (img.empty()) GTEST_SKIP() << "sfdisk is not installed";
  // Offsets and sizes are in bytes. The logicals sit inside the extended entry at 43008. The
  // second logical is found at 67584 only when its EBR's position is counted in, and the
  // container's own start gives -1.
  struct {
    const char* name;
    int64_t offset;
    int64_t size;
  } cases[] = {
      {"first primary", sectors(2048), sectors(20480)},
      {"second primary", sectors(22528), sectors(10240)},
      {"first logical", sectors(45056), sectors(20480)},
      {"second logical, relative to its own EBR", sectors(67584), sectors(8192)},
      {"no partition there", sectors(12345), -1},
      {"the extended container itself", sectors(43008), -1},
  };
  testing::internal::CaptureStdout();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.size, get_device_partition_size(img.c_str(), c.offset));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(-1, get_device_partition_size((dir_ + "/missing").c_str(), 0));
}

TEST_F(PartitionImages, HandMadeTables) {
  std::vector<uint8_t> disk(64 * 512);
  std::vector<uint8_t> mbr(512), ebr(512);
  // Extended first, then a primary after it; the only EBR links to itself.
  put_entry(mbr, 0, 0x0f, 8, 40);
  put_entry(mbr, 2, 0x83, 50, 10);
  // The logical starts 2 sectors past its EBR at sector 8, so it begins at sector 10. The link's
  // relative start of 0 points back to sector 8, which closes a loop.
  put_entry(ebr, 0, 0x83, 2, 4);
  put_entry(ebr, 1, 0x05, 0, 40);
  memcpy(disk.data(), mbr.data(), 512);
  memcpy(disk.data() + 8 * 512, ebr.data(), 512);
  std::string img = raw_image("loop.img", disk);
  EXPECT_EQ(sectors(10), get_device_partition_size(img.c_str(), sectors(50)));
  EXPECT_EQ(sectors(4), get_device_partition_size(img.c_str(), sectors(10)));
  EXPECT_EQ(-1, get_device_partition_size(img.c_str(), sectors(33))) << "a looping chain must end";

  // 4096 zero bytes lack the 0x55 0xAA mark, and 100 bytes are less than a sector, so both give
  // -1.
  std::string unmarked = raw_image("zero.img", std::vector<uint8_t>(4096));
  EXPECT_EQ(-1, get_device_partition_size(unmarked.c_str(), 0));
  std::string short_img = raw_image("short.img", std::vector<uint8_t>(100));
  EXPECT_EQ(-1, get_device_partition_size(short_img.c_str(), 0));
}

TEST(MbrParse, EmptyTableEndsTheWalk) {
  std::vector<uint8_t> sector(512);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  uint64_t base = 0, next = 0;
  int64_t size = -1;
  testing::internal::CaptureStdout();
  // true means the walk ends. Here that is a marked sector with no entries, and below it is a
  // buffer shorter than a sector; size stays -1.
  EXPECT_TRUE(mbr_parse(sector.data(), sector.size(), true, &base, &next, 0, 0, &size));
  EXPECT_EQ("partition table is empty\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(-1, size);
  EXPECT_TRUE(mbr_parse(sector.data(), 100, true, &base, &next, 0, 0, &size)) << "short buffer";
}

TEST(MbrParse, ExtendedEntryPointsAtTheNextTable) {
  std::vector<uint8_t> mbr(512), ebr(512);
  put_entry(mbr, 0, 0x05, 100, 50);
  uint64_t base = 0, next = 0;
  int64_t size = -1;
  // In the first table, an extended entry at sector 100 sets base to 100 × 512 = 51200 and leaves
  // next at 0, and false means the walk goes on.
  EXPECT_FALSE(mbr_parse(mbr.data(), 512, true, &base, &next, 0, sectors(7), &size));
  EXPECT_EQ(static_cast<uint64_t>(sectors(100)), base);
  EXPECT_EQ(0u, next);
  put_entry(ebr, 0, 0x83, 2, 8);
  put_entry(ebr, 1, 0x05, 20, 10);
  // In an EBR, the link's start of 20 sectors is stored in next as 10240 bytes and is not added to
  // base, which stays as it was. An offset of 7 sectors matches no entry, so size stays -1.
  EXPECT_FALSE(mbr_parse(ebr.data(), 512, false, &base, &next, 1, sectors(7), &size));
  EXPECT_EQ(static_cast<uint64_t>(sectors(100)), base);
  EXPECT_EQ(static_cast<uint64_t>(sectors(20)), next);
  EXPECT_EQ(-1, size);
}

TEST(Transtoint, BigEndian) {
  const unsigned char bytes[4] = {0x12, 0x34, 0x56, 0x78};
  // The first byte is the most significant, so 12 34 56 78 reads as 0x12345678.
  EXPECT_EQ(0x12345678u, transtoint(bytes));
}

}  // namespace
