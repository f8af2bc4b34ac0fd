/*
 * Tests image_apply_block and is_all_zero against a real file. The fixture opens disk0.img
 * read-write in a temporary directory and offers helpers to apply a block and check the zero flag
 * it reports, read bytes back with pread, stat the file and probe for holes with SEEK_DATA. The
 * cases cover data at an offset, zero blocks past, over and across the end of the file, data and
 * zero blocks written from two threads at once, zero detection, and how a failed write is
 * reported.
 */
#include "server/image_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

class ImageWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/disk0.img";
    img_.fd = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(img_.fd, 0);
  }
  void TearDown() override {
    close(img_.fd);
  }

  // The flag starts as the opposite of the expected value, so the check below passes only if
  // image_apply_block really sets it. The ASSERT returns from this helper only, not from the test.
  void apply(int64_t offset, const std::string& data, bool expect_zero) {
    bool zero = !expect_zero;
    std::string error;
    ASSERT_EQ(0, image_apply_block(&img_, offset, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size(), &zero, &error))
        << error;
    EXPECT_EQ(expect_zero, zero);
  }

  std::string read_at(int64_t offset, size_t n) {
    // The filler is cut off by the resize below, so a short read gives a shorter string and fails
    // the comparison instead of matching on filler. A failed read gives an empty string.
    std::string out(n, '\x55');
    ssize_t got = pread(img_.fd, &out[0], n, offset);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  struct stat st() {
    struct stat s;
    fstat(img_.fd, &s);
    return s;
  }

  // True when [offset, offset+len) holds no data extent.
  bool is_hole(int64_t offset, int64_t len) {
    // A negative result, as when no data lies at or after offset, also counts as a hole.
    off_t data = lseek(img_.fd, offset, SEEK_DATA);
    return data < 0 || data >= offset + len;
  }

  TempDir tmp_{"bf-image-writer"};
  std::string dir_, path_;
  image_file_t img_;
};

// Declared as size_t so that products like 8 * kMiB are computed in size_t.
const size_t kMiB = 1 << 20;

// One MiB at 3 MiB ends at 4 MiB, which becomes the file size. The first MiB was never written and
// reads back as zeros.
TEST_F(ImageWriter, WritesDataAtItsOffset) {
  std::string data(kMiB, 'a');
  apply(3 * kMiB, data, false);
  EXPECT_EQ(static_cast<off_t>(4 * kMiB), st().st_size);
  EXPECT_EQ(data, read_at(3 * kMiB, kMiB));
  EXPECT_EQ(std::string(kMiB, '\0'), read_at(0, kMiB));
}

// Eight MiB of zeros at 8 MiB takes the size to 16 MiB, yet the whole range stays a hole and its
// last MiB still reads as zeros.
TEST_F(ImageWriter, ZeroBlockPastTheEndExtendsWithoutAllocating) {
  apply(0, std::string(4096, 'd'), false);
  apply(8 * kMiB, std::string(8 * kMiB, '\0'), true);
  EXPECT_EQ(static_cast<off_t>(16 * kMiB), st().st_size);
  EXPECT_TRUE(is_hole(8 * kMiB, 8 * kMiB));
  EXPECT_EQ(std::string(kMiB, '\0'), read_at(15 * kMiB, kMiB));
}

TEST_F(ImageWriter, ZeroBlockOverDataReadsBackAsZeros) {
  apply(0, std::string(4 * kMiB, 'x'), false);
  apply(kMiB, std::string(2 * kMiB, '\0'), true);
  EXPECT_EQ(static_cast<off_t>(4 * kMiB), st().st_size);  // size kept
  EXPECT_EQ(std::string(kMiB, 'x'), read_at(0, kMiB));
  EXPECT_EQ(std::string(2 * kMiB, '\0'), read_at(kMiB, 2 * kMiB));
  EXPECT_EQ(std::string(kMiB, 'x'), read_at(3 * kMiB, kMiB));
}

// Zeros over 1..5 MiB on a 2 MiB file: the size grows to 5 MiB and only the first MiB keeps its
// 'y' bytes.
TEST_F(ImageWriter, ZeroBlockAcrossTheEndClearsAndExtends) {
  apply(0, std::string(2 * kMiB, 'y'), false);
  apply(kMiB, std::string(4 * kMiB, '\0'), true);
  EXPECT_EQ(static_cast<off_t>(5 * kMiB), st().st_size);
  EXPECT_EQ(std::string(kMiB, 'y'), read_at(0, kMiB));
  EXPECT_EQ(std::string(4 * kMiB, '\0'), read_at(kMiB, 4 * kMiB));
}

TEST_F(ImageWriter, ZeroExtensionNeverCutsOffAConcurrentWrite) {
  // Regression: extending with ftruncate after an unlocked size check could
  // shrink the file below data another thread had just written past it.
  const int kRounds = 200;
  const size_t kBlock = 64 * 1024;
  std::string data(kBlock, 'w');
  std::string zeros(kBlock, '\0');
  // Writes data at odd block indices while the main thread writes zeros at even ones, so every
  // zero block extends the file past a neighbour that may have just been written. Return values
  // are ignored; only the final file is checked.
  std::thread writer([&] {
    for (int i = 0; i < kRounds; i++) {
      bool zero;
      std::string error;
      image_apply_block(&img_, static_cast<int64_t>(2 * i + 1) * kBlock,
                        reinterpret_cast<const unsigned char*>(data.data()), kBlock, &zero, &error);
    }
  });
  for (int i = 0; i < kRounds; i++) {
    bool zero;
    std::string error;
    image_apply_block(&img_, static_cast<int64_t>(2 * i) * kBlock,
                      reinterpret_cast<const unsigned char*>(zeros.data()), kBlock, &zero, &error);
  }
  writer.join();
  // The last data block has index 2*199+1 = 399 and ends at 400 blocks, which is 25 MiB.
  EXPECT_EQ(static_cast<off_t>(2 * kRounds * kBlock), st().st_size);
  for (int i = 0; i < kRounds; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(data, read_at(static_cast<int64_t>(2 * i + 1) * kBlock, kBlock));
    ASSERT_EQ(zeros, read_at(static_cast<int64_t>(2 * i) * kBlock, kBlock));
  }
}

TEST(ImageWriterZero, DetectsZeroBuffers) {
  std::vector<unsigned char> b(8192, 0);
  EXPECT_TRUE(is_all_zero(b.data(), b.size()));
  EXPECT_TRUE(is_all_zero(b.data(), 1));
  b[8191] = 1;
  EXPECT_FALSE(is_all_zero(b.data(), b.size()));
  b[8191] = 0;
  b[0] = 1;
  EXPECT_FALSE(is_all_zero(b.data(), b.size()));
}

// Writing to a descriptor opened read-only makes pwrite fail. The call returns -1, and its error
// text names pwrite.
TEST(ImageWriterErrors, WriteFailureIsReportedWithTheSystemText) {
  image_file_t img;
  img.fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(img.fd, 0);
  bool zero;
  std::string error;
  std::string data(10, 'e');
  EXPECT_EQ(-1, image_apply_block(&img, 0, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), &zero, &error));
  EXPECT_NE(std::string::npos, error.find("pwrite")) << error;
  close(img.fd);
}

}  // namespace
