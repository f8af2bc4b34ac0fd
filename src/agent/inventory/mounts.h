// Whether a mount point is mounted read-write, from the kernel's mount table
// (/proc/mounts). Any thread; the text parser is pure.
#pragma once

#include <string>

// True unless `path` is mounted read-write according to `mounts_file` (also
// true when the file cannot be read).
bool check_is_ro_mount(const char* path, const char* mounts_file = "/proc/mounts");

// Whether /proc/mounts text mounts `path` read-write (octal escapes decoded).
bool mounts_text_has_rw(const std::string& mounts, const char* path);
