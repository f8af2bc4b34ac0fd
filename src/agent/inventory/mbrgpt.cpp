/*
 * Reads DOS and GPT partition tables straight from disk or image bytes. gpt_main loads the first
 * 17408 bytes of a file into a gpt_t and prints the header and each entry that has non-zero first
 * and last LBAs. get_device_partition_size reads sector 0, then keeps calling mbr_parse. Each call
 * rewrites base and next, and their sum is the position of the next EBR sector to read. The walk
 * ends when mbr_parse reports it over, a read fails, or the chain limit is reached.
 */
#include "agent/inventory/mbrgpt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int64_t kSector = 512;
constexpr size_t kEntriesOffset = 446;
constexpr int kMaxEbrChain = 1024;  // a looping chain of EBRs must still end

// The descriptor travels in an untyped pointer so the callers stay free of
// descriptor arithmetic; null means "not open".
void* open_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The handle is fd + 1, so descriptor 0 still gives a non-null handle; fd_of subtracts the 1
  // again.
  return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

int fd_of(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1); }

int64_t file_seek(void* handle, int64_t offset) {
  return static_cast<int64_t>(lseek(fd_of(handle), static_cast<off_t>(offset), SEEK_SET));
}

// Reads up to `len` bytes, retrying short reads; returns the count read or -1.
ssize_t file_read(void* handle, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd_of(handle), static_cast<char*>(buf) + done, len - done);
    // At end of file the short count is returned, and callers reject it by comparing it with the
    // length they asked for.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void file_close(void* handle) {
  if (handle != nullptr) close(fd_of(handle));
}

bool read_sector(void* handle, uint64_t pos, uint8_t* sector) {
  // lseek takes a signed offset, so a position above INT64_MAX cannot be reached and is refused
  // before the cast.
  if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
  if (file_seek(handle, static_cast<int64_t>(pos)) != static_cast<int64_t>(pos)) return false;
  return file_read(handle, sector, kSector) == kSector;
}

// Little-endian field at `p` (the on-disk order), via the big-endian reader.
uint32_t le32(const uint8_t* p) {
  // On-disk bytes 00 08 00 00 become 00 00 08 00, which transtoint reads as 0x800 = 2048.
  const unsigned char reversed[4] = {p[3], p[2], p[1], p[0]};
  return transtoint(reversed);
}

// An entry with one of these type bytes links to an EBR instead of describing a volume.
bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

void print_gpt(const gpt_t& gpt) {
  const primary_gpt_header_t& h = gpt.primary_gpt_header;
  char signature[sizeof h.signature + 1] = {};
  memcpy(signature, h.signature, sizeof h.signature);
  printf("##### Primary GPT Header #####\n");
  printf("Signature : %s\n", signature);
  printf("GPT Revision : %d\n", static_cast<int>(h.gpt_revision));
  printf("Header Size : %d\n", static_cast<int>(h.header_size));
  printf("Header CRC32 : 0x%08X\n", h.header_crc32);
  printf("Current LBA : 0x%08lX\n", static_cast<unsigned long>(h.current_lba));
  printf("Backup LBA : 0x%08lX\n", static_cast<unsigned long>(h.backup_lba));
  printf("First Usable Partitions : 0x%08lX\n", static_cast<unsigned long>(h.first_usable_partitions));
  printf("Last Usable Partitions : 0x%08lX\n", static_cast<unsigned long>(h.last_usable_partitions));
  printf("Start Partition Entries : 0x%08lX\n", static_cast<unsigned long>(h.start_partition_entries));
  printf("Number of Partition Entries : %d\n", static_cast<int>(h.number_of_partition_entries));
  printf("Partition Entry Size : 0x%08x\n", h.partition_entry_size);
  printf("Partition Array CRC32 : %#08x\n\n", h.partition_array_crc32);

  // Only the 128 entries inside the block read exist here, whatever the
  // header announces.
  const uint32_t kInBlock = sizeof gpt.guid_partition_entries / sizeof gpt.guid_partition_entries[0];
  uint32_t count = h.number_of_partition_entries < kInBlock ? h.number_of_partition_entries : kInBlock;
  for (uint32_t i = 0; i < count; ++i) {
    const guid_partition_entrie_t& e = gpt.guid_partition_entries[i];
    // An entry with a zero first or last LBA is treated as unused and not printed.
    if (e.first_lba == 0 || e.last_lba == 0) continue;
    printf("##### GUID Partition Entries [%d] #####\n", static_cast<int>(i));
    printf("First LBA : %ld\n", static_cast<long>(e.first_lba));
    printf("\t=> Disk Offset : 0x%08lX\n", static_cast<unsigned long>(e.first_lba * kSector));
    printf("Last LBA : %ld\n", static_cast<long>(e.last_lba));
    printf("\t=> Disk Offset : 0x%08lX\n", static_cast<unsigned long>(e.last_lba * kSector));
    printf("Partition Name : ");
    for (uint8_t c : e.partition_name) putchar(c);
    puts("\n");
  }
}

}  // namespace

uint32_t transtoint(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

int gpt_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s <file name>\n", argc > 0 ? argv[0] : "gpt");
    return 1;
  }
  void* file = open_file(argv[1]);
  if (file == nullptr) {
    fprintf(stderr, "Error opening gpt file\n");
    return 1;
  }
  static gpt_t gpt;  // 17 KiB: kept off the caller's stack
  ssize_t got = file_read(file, &gpt, sizeof gpt);
  file_close(file);
  // A file shorter than the whole 17408-byte block is refused, even if its header alone was
  // complete.
  if (got != static_cast<ssize_t>(sizeof gpt)) {
    fprintf(stderr, "Error reading gpt\n");
    return 1;
  }
  print_gpt(gpt);
  return 0;
}

bool mbr_parse(const uint8_t* sector, size_t len, bool is_parsing_mbr, uint64_t* base,
               uint64_t* next, int ebr_num, int64_t expected_offset, int64_t* ret_size) {
  (void)ebr_num;
  // Returning true here ends the walk with *ret_size untouched, so the caller's -1 stands.
  if (len < static_cast<size_t>(kSector) || sector[510] != 0x55 || sector[511] != 0xAA) return true;
  // Every entry of this sector counts from the sector's own position: the
  // extended partition's start plus this EBR's place in it.
  const uint64_t table_pos = *base + *next;
  // The main table has four slots; an EBR uses only its first two: one volume and one link.
  const int entries = is_parsing_mbr ? 4 : 2;
  bool link_seen = false;
  // The new positions are staged and written back only when a link was seen, so a sector with no
  // link leaves *base and *next as they were.
  uint64_t new_base = *base, new_next = *next;
  int used = 0;
  for (int i = 0; i < entries; ++i) {
    const uint8_t* entry = sector + kEntriesOffset + 16 * i;
    uint8_t type = entry[4];
    if (type == 0) continue;  // empty slots may sit between used ones
    ++used;
    // Bytes 8 and 12 of an entry are the start sector and sector count, scaled to bytes: start
    // 2048 gives 1048576.
    uint64_t first = static_cast<uint64_t>(le32(entry + 8)) * kSector;
    uint64_t count = static_cast<uint64_t>(le32(entry + 12)) * kSector;
    if (is_extended(type)) {
      if (link_seen) continue;  // one link per sector; more would fork the walk
      link_seen = true;
      // A main-table extended entry is absolute and becomes the base. An EBR's link is relative to
      // that base, so only next changes. Example: base at sector 1000 (512000) and link start 200
      // (102400) make the next read 614400.
      if (is_parsing_mbr) {
        new_base = first;
        new_next = 0;
      } else {
        new_next = first;
      }
      continue;
    }
    // A volume's start counts from its own table sector: an EBR at 614400 with first 63 sectors
    // (32256) gives 646656. For the main table, base and next are 0, so first is already absolute.
    if (expected_offset >= 0 && table_pos + first == static_cast<uint64_t>(expected_offset)) {
      *ret_size = static_cast<int64_t>(count);
      return true;
    }
  }
  if (is_parsing_mbr && used == 0) printf("partition table is empty\n");
  if (!link_seen) return true;
  *base = new_base;
  *next = new_next;
  // False means keep walking: the caller reads the sector at *base + *next.
  return false;
}

int64_t get_device_partition_size(const char* dev, int64_t offset) {
  void* file = open_file(dev);
  if (file == nullptr) return -1;
  uint8_t sector[kSector];
  uint64_t base = 0, next = 0;
  int64_t size = -1;
  if (read_sector(file, 0, sector)) {
    bool over = mbr_parse(sector, sizeof sector, true, &base, &next, 0, offset, &size);
    // If a looping chain reaches the limit without a match, size stays -1.
    for (int ebr = 1; !over && ebr <= kMaxEbrChain; ++ebr) {
      // A failed read ends the walk; size stays -1 unless an earlier sector already matched.
      if (!read_sector(file, base + next, sector)) break;
      over = mbr_parse(sector, sizeof sector, false, &base, &next, ebr, offset, &size);
    }
  }
  file_close(file);
  return size;
}
