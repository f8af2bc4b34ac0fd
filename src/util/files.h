// Whole-file reads and an existence test. /proc and /sys files report size 0,
// so reads go on until end of file. Any thread.
#pragma once

#include <string>

// Appends everything readable from `fd` to `text`. 0, or a negative errno
// (the bytes read so far stay appended). EINTR is retried.
int read_fd_to_end(int fd, std::string* text);

// Reads the whole file at `path` into `text` (replacing it). 0, or a negative
// errno; the descriptor is close-on-exec and always closed.
int read_whole_file(const char* path, std::string* text);

// True when `path` names anything stat() can reach.
bool file_exists(const char* path);
