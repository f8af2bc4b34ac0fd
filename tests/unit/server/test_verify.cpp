// Verdicts of verify: one small replica (an image of three 4 KiB blocks, its
// journal and its manifest) spoiled one way per case, checked fast (journal
// only) and deep (image bytes hashed).
#include "server/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <functional>
#include <string>

#include "support/server_test_client.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

// Every block of this replica is 4096 bytes; the disk is 3 * 4096 = 12288.
const int64_t kB = 4096;  // block length in this replica

// Sixteen zero-padded lowercase hex digits plus NUL; for example, 1 gives "0000000000000001", the
// text one case expects in its failure reason.
std::string hex(uint64_t h) {
  char b[17];
  snprintf(b, sizeof b, "%016" PRIx64, h);
  return b;
}
// XXH64 with seed 0, the hash written both into the journal lines and into the manifest blocks.
uint64_t xxh(const std::string& s) { return XXH64(s.data(), s.size(), 0); }

// A replica as a test builds it, then spoils it.
struct replica_t {
  std::string image;         // the image's bytes
  bool image_exists = true;
  bool hole_block2 = false;  // write block 2 as a hole (its bytes must be zeros)
  std::string journal;       // the binlog's text
  manifest_t manifest;

  // Appends one journal line with a fixed time, devno 0, offset, length and hash; a later line is
  // newer than every line before it.
  void record(int64_t offset, int64_t length, uint64_t hash) {
    journal += "1700000000 0 " + std::to_string(offset) + " " + std::to_string(length) + " " + hex(hash) + "\n";
  }
  // Appends a devno-0 manifest block; verifiable keeps its default unless a case changes it.
  void block(int64_t offset, int64_t length, uint64_t hash, int64_t id) {
    manifest_block_t b;
    b.devno = 0;
    b.offset = offset;
    b.length = length;
    b.xxh64 = hash;
    b.id = id;
    manifest.blocks.push_back(b);
  }
  // substr throws when the offset is past the image's end.
  std::string bytes(int64_t offset, int64_t length) const {
    return image.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }
};

// Three blocks of distinct bytes, each journalled and in the manifest
// (ids 1, 2, 3); the disk is exactly as long as the image.
replica_t good_replica() {
  replica_t r;
  // Seeds 70, 71 and 72 give three blocks of distinct bytes, so a record landing on the wrong
  // block would hash differently.
  for (int i = 0; i < 3; i++) r.image += server_test::pattern_block(kB, 70 + i);
  manifest_disk_t d;
  d.devno = 0;
  d.path = "/dev/sdx";
  d.size = 3 * kB;
  r.manifest.disks.push_back(d);
  for (int i = 0; i < 3; i++) {
    r.record(i * kB, kB, xxh(r.bytes(i * kB, kB)));
    r.block(i * kB, kB, xxh(r.bytes(i * kB, kB)), i + 1);
  }
  return r;
}

// The four verdict counts, compared whole; operator<< prints them when EXPECT_EQ fails.
struct counts_t {
  uint64_t verified, missing, mismatched, not_verifiable;
  bool operator==(const counts_t& o) const {
    return verified == o.verified && missing == o.missing && mismatched == o.mismatched &&
           not_verifiable == o.not_verifiable;
  }
};
std::ostream& operator<<(std::ostream& os, const counts_t& c) {
  return os << "verified=" << c.verified << " missing=" << c.missing << " mismatched=" << c.mismatched
            << " not_verifiable=" << c.not_verifiable;
}

class Verify : public ::testing::Test {
 protected:
  // Writes the replica's files, indexes the journal and runs the checks.
  int run(const replica_t& r, bool deep, bool fix_size, disk_result_t* out, std::string* error) {
    const std::string dir = tmp_.path() + "/agent";
    std::filesystem::remove_all(dir);
    EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
    if (r.image_exists) {
      int fd = open((dir + "/disk0.img").c_str(), O_RDWR | O_CREAT, 0644);
      EXPECT_GE(fd, 0);
      // Setting the length first means a skipped block stays a hole that reads back as zeros.
      EXPECT_EQ(0, ftruncate(fd, static_cast<off_t>(r.image.size())));
      for (size_t at = 0; at < r.image.size(); at += kB) {
        if (r.hole_block2 && at == 2 * kB) continue;
        // The last write can be short: an image resized to 8202 bytes ends with a 10-byte write.
        size_t n = std::min<size_t>(kB, r.image.size() - at);
        EXPECT_EQ(static_cast<ssize_t>(n), pwrite(fd, r.image.data() + at, n, static_cast<off_t>(at)));
      }
      close(fd);
    }
    write_file(dir + "/binlog", r.journal);
    journal_index_t j;
    int jfd = open((dir + "/binlog").c_str(), O_RDONLY);
    EXPECT_EQ(0, journal_index_read(jfd, &j, error));
    close(jfd);
    verify_options_t o;
    o.agent_dir = dir;
    o.deep = deep;
    o.fix_size = fix_size;
    std::vector<disk_result_t> disks;
    int rc = verify_agent(r.manifest, j, o, &disks, error);
    if (rc == 0) {
      EXPECT_EQ(1u, disks.size());
      *out = disks.at(0);
    }
    return rc;
  }

  int64_t image_size() {
    struct stat st;
    // -1 when the image cannot be stat'ed.
    return stat((tmp_.path() + "/agent/disk0.img").c_str(), &st) == 0 ? st.st_size : -1;
  }

  TempDir tmp_{"bf_verify"};
};

TEST_F(Verify, VerdictsOfSpoiledReplicas) {
  struct {
    const char* name;
    std::function<void(replica_t*)> spoil;
    counts_t fast, deep;
    bool size_differs;
    const char* why;  // in the first failure, when there is one
  } cases[] = {
      {"good", [](replica_t*) {}, {3, 0, 0, 0}, {3, 0, 0, 0}, false, ""},
      {"no journal record", [](replica_t* r) { r->journal = r->journal.substr(0, r->journal.find('\n') + 1); },
       {1, 2, 0, 0}, {1, 2, 0, 0}, false, "no journal record at this position"},
      {"journal holds another hash",
       [](replica_t* r) { r->record(kB, kB, 1); },
       {2, 0, 1, 0}, {2, 0, 1, 0}, false, "the journal's newest record here has xxh64 0000000000000001"},
      {"overwritten later at another position",
       [](replica_t* r) { r->record(kB / 2, kB, 7); },
       {1, 0, 2, 0}, {1, 0, 2, 0}, false, "overwritten later by the block at offset=2048 length=4096"},
      {"a newer manifest block overlaps two others",
       [](replica_t* r) {
         // A new block, id 10, at 2048 covers the second half of block 0 and the first half of
         // block 1; those two become not verifiable, while block 2 and the new block are verified:
         // 2 of 4.
         uint64_t h = xxh(r->bytes(kB / 2, kB));
         r->record(kB / 2, kB, h);
         r->block(kB / 2, kB, h, 10);
       },
       {2, 0, 0, 2}, {2, 0, 0, 2}, false, ""},
      {"an older manifest block under newer ones",
       [](replica_t* r) {
         // The prepended record is the oldest; the id-0 block at 2048 lies under the newer blocks
         // 0 and 1, so only it is not verifiable.
         r->journal = "1600000000 0 2048 4096 0000000000000007\n" + r->journal;
         r->block(kB / 2, kB, 7, 0);
       },
       {3, 0, 0, 1}, {3, 0, 0, 1}, false, ""},
      // The agent cannot vouch for a block a newer unacknowledged row
      // overlaps: whatever the journal says, it is not judged.
      {"a block the agent marks not verifiable",
       [](replica_t* r) { r->manifest.blocks[1].verifiable = false; },
       {2, 0, 0, 1}, {2, 0, 0, 1}, false, ""},
      {"a marked block whose position the journal saw overwritten",
       [](replica_t* r) {
         // Even with a newer record of hash 1 at its position, a block marked not verifiable
         // counts as neither mismatched nor verified.
         r->record(kB, kB, 1);
         r->manifest.blocks[1].verifiable = false;
       },
       {2, 0, 0, 1}, {2, 0, 0, 1}, false, ""},
      {"image longer than the disk", [](replica_t* r) { r->image += std::string(100, 'z'); },
       {3, 0, 0, 0}, {3, 0, 0, 0}, true, ""},
      {"image shorter than the disk", [](replica_t* r) { r->image.resize(2 * kB + 10); },
       {2, 1, 0, 0}, {2, 1, 0, 0}, true, "the image ends at 8202, before the block's end"},
      {"no image", [](replica_t* r) { r->image_exists = false; },
       {0, 3, 0, 0}, {0, 3, 0, 0}, true, "no image"},
      {"one byte of the image corrupted", [](replica_t* r) { r->image[kB + 17] ^= 0x20; },
       {3, 0, 0, 0}, {2, 0, 1, 0}, false, "the image's bytes hash to"},
      {"a zero block kept as a hole",
       [](replica_t* r) {
         // Block 2 is all zeros in image, journal and manifest, and is written as a hole; both
         // checks count it verified.
         r->image.replace(2 * kB, kB, std::string(kB, '\0'));
         r->hole_block2 = true;
         r->record(2 * kB, kB, xxh(std::string(kB, '\0')));
         r->manifest.blocks[2].xxh64 = xxh(std::string(kB, '\0'));
       },
       {3, 0, 0, 0}, {3, 0, 0, 0}, false, ""},
      {"a hole where data was acknowledged",
       [](replica_t* r) {
         // The journal and manifest still hold block 2's data hash, so only deep hashing of the
         // zeros read from the hole finds the mismatch.
         r->image.replace(2 * kB, kB, std::string(kB, '\0'));
         r->hole_block2 = true;
       },
       {3, 0, 0, 0}, {2, 0, 1, 0}, false, "the image's bytes hash to"},
  };
  // Each case runs twice on a fresh copy of the good replica: fast checks only the journal, deep
  // also hashes the image bytes.
  for (auto& c : cases) {
    for (bool deep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deep ? ", deep" : ", fast"));
      replica_t r = good_replica();
      c.spoil(&r);
      disk_result_t d;
      std::string error;
      ASSERT_EQ(0, run(r, deep, false, &d, &error)) << error;
      counts_t got{d.verified, d.missing, d.mismatched, d.not_verifiable};
      EXPECT_EQ(deep ? c.deep : c.fast, got);
      // Blocks counts every manifest block, including those a case added, such as the 4 in the
      // overlap case.
      EXPECT_EQ(r.manifest.blocks.size(), d.blocks);
      EXPECT_EQ(c.size_differs, d.size_differs());
      // Only missing and mismatched blocks produce failure entries; not verifiable ones never do.
      EXPECT_EQ(d.missing + d.mismatched, d.failures.size());
      if (!d.failures.empty()) {
        // An empty expected reason is found at 0, so cases without a reason accept any text.
        EXPECT_NE(std::string::npos, d.failures[0].why.find(c.why)) << d.failures[0].why;
      }
    }
  }
}

TEST_F(Verify, FixSizeTruncatesOnlyALongerImage) {
  struct {
    const char* name;
    int64_t image_bytes;
    bool truncated, size_differs;
    int64_t size_after;
  } cases[] = {
      {"longer", 3 * kB + 100, true, false, 3 * kB},
      {"exact", 3 * kB, false, false, 3 * kB},
      {"shorter", 3 * kB - 100, false, true, 3 * kB - 100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    replica_t r = good_replica();
    // resize cuts the image, or pads it with 'z' bytes past the three blocks.
    r.image.resize(static_cast<size_t>(c.image_bytes), 'z');
    disk_result_t d;
    std::string error;
    ASSERT_EQ(0, run(r, true, true, &d, &error)) << error;
    EXPECT_EQ(c.truncated, d.truncated);
    EXPECT_EQ(c.image_bytes, d.image_size);  // as found
    EXPECT_EQ(c.size_differs, d.size_differs());
    EXPECT_EQ(c.size_after, image_size());
  }
}

TEST_F(Verify, UnreadableImageIsAnError) {
  replica_t r = good_replica();
  disk_result_t d;
  std::string error;
  ASSERT_EQ(0, run(r, false, false, &d, &error));
  // An image that is a directory cannot be read at all.
  const std::string img = tmp_.path() + "/agent/disk0.img";
  ASSERT_EQ(0, unlink(img.c_str()));
  ASSERT_EQ(0, mkdir(img.c_str(), 0755));
  // An empty index is passed; the expected error concerns the image, which is now a directory.
  journal_index_t j;
  verify_options_t o;
  o.agent_dir = tmp_.path() + "/agent";
  std::vector<disk_result_t> disks;
  EXPECT_EQ(-1, verify_agent(r.manifest, j, o, &disks, &error));
  EXPECT_NE(std::string::npos, error.find("disk0.img is not a regular file")) << error;
}

}  // namespace
