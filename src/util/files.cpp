/*
 * Reads a descriptor or a named file to its end in 8 KiB chunks, retrying interrupted reads, and
 * tests whether a path exists.
 */
#include "util/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int read_fd_to_end(int fd, std::string* text) {
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
}

int read_whole_file(const char* path, std::string* text) {
  // Cleared first, so a failed open leaves `text` empty rather than holding the caller's old
  // contents.
  text->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = read_fd_to_end(fd, text);
  close(fd);
  return rc;
}

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}
