// Any bytes as a verify manifest (the operator pipes it in) and as journal
// record lines: never a crash or an overrun, and whatever the manifest reader
// accepts keeps the promises verify relies on.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "server/journal_index.h"
#include "server/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  manifest_t m;
  std::string error;
  if (read_manifest(in, &m, &error) == 0) {
    std::set<int> disks;
    for (const manifest_disk_t& d : m.disks)
      if (d.devno < 0 || d.devno > 4095 || d.size < -1 || !disks.insert(d.devno).second) __builtin_trap();  // -1: size unknown
    std::set<std::tuple<int, int64_t, int64_t>> positions;
    std::set<int64_t> ids;
    for (const manifest_block_t& b : m.blocks) {
      if (disks.count(b.devno) == 0 || b.offset < 0 || b.length < 1 || b.offset > INT64_MAX - b.length ||
          !positions.insert({b.devno, b.offset, b.length}).second || !ids.insert(b.id).second)
        __builtin_trap();
    }
  } else if (error.empty()) {
    __builtin_trap();
  }
  // Each line as a journal record, from an exact-size copy.
  size_t start = 0;
  while (start <= size) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? size : nl;
    std::string line = text.substr(start, end - start);
    journal_record_t r;
    if (parse_journal_record(line.data(), line.size(), &r) &&
        (r.devno < 0 || r.devno > 4095 || r.length < 1 || r.offset < 0 || r.offset > INT64_MAX - r.length))
      __builtin_trap();
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return 0;
}
