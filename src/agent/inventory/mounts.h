// Whether a mounted file system can change while it is read, from the
// kernel's table of mounts (/proc/self/mountinfo). Any thread; the text
// parser is pure.
#pragma once

#include <string>

// True when the file system on device `majmin` ("259:3") is mounted and every
// mount of it is read-only, or its superblock is: nothing can write to it.
// False when any mount of it is writable, when none is listed, and when the
// table cannot be read (logged): unknown counts as writable.
bool read_only_everywhere(const std::string& majmin,
                          const char* mountinfo_file = "/proc/self/mountinfo");

// "MAJ:MIN" of the block device at `path` (links followed), or "" when
// `path` is no block device.
std::string block_device_number(const std::string& path);

using device_number_fn = std::string (*)(const std::string& path);

// The same test on the text of a mountinfo table. Lines look like
// "36 25 259:3 / /mnt/ro ro,relatime shared:5 - ext4 /dev/sdx5 ro,errors=continue".
// A mount belongs to `majmin` by its number, or, where that differs, by the
// number `device_number_of` gives for its source: btrfs shows an anonymous
// number ("0:41") in place of its device's.
bool mountinfo_read_only_everywhere(const std::string& mountinfo, const std::string& majmin,
                                    device_number_fn device_number_of = block_device_number);
