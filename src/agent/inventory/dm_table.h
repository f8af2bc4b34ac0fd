// Device-mapper tables, as `dmsetup table` prints them: where each segment of
// a mapped device (a logical volume) lies. Used by the volume list to place a
// linear logical volume on the disks beneath it. The parser is pure (any
// thread); read_dm_table runs dmsetup (main thread, at start-up).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// One table line "START LENGTH TARGET ARGS...", sectors turned into bytes.
// For a linear segment `device` is its "MAJ:MIN" and `device_offset` the byte
// where the segment starts on it; other targets leave both empty/zero.
struct dm_segment_t {
  int64_t start;          // byte offset in the mapped device
  int64_t length;         // bytes
  std::string target;     // "linear", "striped", "crypt", "raid", ...
  std::string device;     // linear: the underlying device as "MAJ:MIN"
  int64_t device_offset;  // linear: byte offset on that device
};

// Parses a table; returns false (and `out` empty) when any line is not a
// table line or the segments do not follow each other from byte 0.
bool parse_dm_table(const std::string& text, std::vector<dm_segment_t>* out);

// Runs `dmsetup table -j MAJ -m MIN` for `majmin` and parses it. 0, or -1 when
// dmsetup could not be run, failed, or printed no valid table (logged).
int read_dm_table(const std::string& majmin, std::vector<dm_segment_t>* out);

// True when every segment is linear: the volume is its segments laid end to
// end, so a snapshot of it can be read piece by piece onto the disks.
bool dm_table_is_linear(const std::vector<dm_segment_t>& table);
