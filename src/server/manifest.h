// The manifest an agent writes for `blockferry-server verify`: JSON, one
// object per line. The first line is {"type":"manifest","version":1}; then a
// "disk" line per disk (devno, path, size) and a "block" line per position
// (devno, offset, length, xxh64, id: the newest acknowledged ledger row
// there). A disk may say "offline":true (no medium, or its size unknown: size
// 0 or -1); a block may say "verifiable":false (a newer row the agent never
// saw acknowledged overlaps it). Unknown fields are ignored; anything else that is not exactly
// this is refused with the line's number. The reader takes any bytes.
// Any thread; no shared state.
#pragma once

#include <stdint.h>

#include <istream>
#include <string>
#include <vector>

struct manifest_disk_t {
  int devno = 0;
  std::string path;  // the device on the agent's machine, for the report
  int64_t size = 0;  // bytes; -1 when the agent does not know it
  bool offline = false;  // no medium, or its size unknown

  // Whether `size` is the disk's real size. A disk of size 0 has no medium
  // (older agents write no "offline"): its image keeps what it held before.
  bool size_known() const { return !offline && size > 0; }
};

struct manifest_block_t {
  int devno = 0;
  int64_t offset = 0;  // bytes
  int64_t length = 0;  // bytes, >= 1
  uint64_t xxh64 = 0;  // of the block's bytes, seed 0
  int64_t id = 0;      // the ledger row; a higher id is newer
  bool verifiable = true;  // false: a newer unacknowledged row overlaps it on the agent
};

struct manifest_t {
  std::vector<manifest_disk_t> disks;    // in file order
  std::vector<manifest_block_t> blocks;  // in file order
};

// Longest manifest line accepted, bytes.
constexpr size_t kManifestMaxLine = 64 * 1024;

// Reads a whole manifest. Returns 0 with `out` filled; -1 with "line N:
// reason" (or a read error) in `error`, `out` then partly filled. Refused:
// a first line that is not the version 1 header, an unknown type, a missing
// or mistyped field, numbers out of range, a hash that is not 16 lowercase
// hex digits, a disk listed twice, a block of a devno without a disk line,
// two blocks at one position or with one id, a line over kManifestMaxLine.
int read_manifest(std::istream& in, manifest_t* out, std::string* error);

// One block line of a repair list: {"type":"block","devno":D,"offset":O,"length":L}
// and a newline.
std::string manifest_block_line(int devno, int64_t offset, int64_t length);
