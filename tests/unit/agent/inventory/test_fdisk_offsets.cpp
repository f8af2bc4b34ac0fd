// Volume offsets from fdisk listings: captured output of fdisk with and
// without --bytes, GPT beyond 4 GiB, 4096-byte sectors, and text that names
// no partition.
#include "agent/inventory/fdisk_offsets.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_files.h"

namespace {

// Fixture text lives under the directory named by the BF_FIXTURES_DIR macro, and the trailing
// slash lets file names be appended directly.
const std::string kFixtures = std::string(BF_FIXTURES_DIR) + "/discovery/";

TEST(ParseFdisk, Offsets) {
  std::string dos_bytes = read_file(kFixtures + "fdisk_dos_bytes.txt");
  std::string dos = read_file(kFixtures + "fdisk_dos.txt");
  std::string gpt = read_file(kFixtures + "fdisk_gpt_bytes.txt");
  std::string four_k = read_file(kFixtures + "fdisk_4k_bytes.txt");
  // This listing has a Device heading but no Units line, so the sector size passed in scales
  // Start: 256 × 4096 = 1048576.
  std::string no_units = "Device     Start   End Sectors Size Type\n/dev/sdz1   256  4351 4096 16M Linux\n";
  // Each expected offset is Start times the sector size, in bytes. It is -1 when no row under a
  // Device heading names the whole volume. A Units line wins over the size passed in, so the nvme
  // case gives 4352 × 4096 = 17825792 even though 512 is passed.
  struct {
    const char* name;
    const std::string& listing;
    const char* volume;
    int sector_size;
    int64_t offset;
  } cases[] = {
      {"bootable first primary", dos_bytes, "/dev/sdx1", 512, 2048LL * 512},
      {"second primary", dos_bytes, "/dev/sdx2", 512, 22528LL * 512},
      {"logical", dos_bytes, "/dev/sdx5", 512, 45056LL * 512},
      {"without --bytes", dos, "/dev/sdx6", 512, 67584LL * 512},
      {"beyond 4 GiB", gpt, "/dev/sdy3", 512, 107375230976LL},
      {"4096-byte sectors from Units", four_k, "/dev/nvme9n1p2", 512, 4352LL * 4096},
      {"sector size from lsblk when no Units", no_units, "/dev/sdz1", 4096, 256LL * 4096},
      {"not in listing", dos_bytes, "/dev/sdx9", 512, -1},
      {"prefix of a listed name", dos_bytes, "/dev/sdx", 512, -1},
      {"no heading", "Disk /dev/sdx: 64 MiB\n/dev/sdx1 2048 4095 2048 1M 83 Linux\n", "/dev/sdx1", 512, -1},
      {"empty listing", "", "/dev/sdx1", 512, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.offset, parse_fdisk_offset(c.listing, c.volume, c.sector_size));
  }
}

}  // namespace
