// Whole-file reads: files longer than one chunk, /proc files that report
// size 0, and failures that return the errno.
#include "util/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

// The text is 100004 bytes, meant to exceed one read chunk, so the trailing "end\n" only matches
// if reading loops until end of file; the preset "old" must be replaced rather than kept in front.
TEST(ReadWholeFile, ReadsPastTheFirstChunk) {
  TempDir dir;
  std::string text(100000, 'm');
  text += "end\n";
  write_file(dir.path() + "/big", text);
  std::string got = "old";
  EXPECT_EQ(0, read_whole_file((dir.path() + "/big").c_str(), &got));
  EXPECT_EQ(text, got);
}

// /proc/self/status reports size 0, so a read sized by that would return nothing; finding "Name:"
// shows the reader keeps going until end of file.
TEST(ReadWholeFile, ProcFilesThatReportSizeZero) {
  std::string got;
  ASSERT_EQ(0, read_whole_file("/proc/self/status", &got));
  EXPECT_NE(std::string::npos, got.find("Name:"));
}

// A failure returns the negated errno and still clears the output string.
TEST(ReadWholeFile, MissingFileGivesMinusErrno) {
  std::string got = "old";
  EXPECT_EQ(-ENOENT, read_whole_file("/nonexistent/bf-file", &got));
  EXPECT_EQ("", got);
}

// Unlike read_whole_file, this appends to what the string already holds, so ">" stays in front;
// once the descriptor is closed the same call returns -EBADF.
TEST(ReadFdToEnd, AppendsAndReportsBadDescriptor) {
  TempDir dir;
  write_file(dir.path() + "/f", "abc");
  int fd = open((dir.path() + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got = ">";
  EXPECT_EQ(0, read_fd_to_end(fd, &got));
  EXPECT_EQ(">abc", got);
  close(fd);
  EXPECT_EQ(-EBADF, read_fd_to_end(fd, &got));
}

// file_exists is true for an empty file and for a directory, false only when the path is absent.
TEST(FileExists, FilesDirectoriesAndMissing) {
  TempDir dir;
  write_file(dir.path() + "/f", "");
  EXPECT_TRUE(file_exists((dir.path() + "/f").c_str()));
  EXPECT_TRUE(file_exists(dir.path().c_str()));
  EXPECT_FALSE(file_exists((dir.path() + "/missing").c_str()));
}

}  // namespace
