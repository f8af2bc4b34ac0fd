/*
 * Turns the text that `dmsetup table` prints into segments measured in bytes. parse_line reads one
 * line, and parse_dm_table requires the lines to tile the device from byte 0. read_dm_table splits
 * "MAJ:MIN", runs dmsetup and parses its output. dm_table_is_linear then tells whether every
 * segment maps straight onto one underlying device.
 */
#include "agent/inventory/dm_table.h"

#include <stdlib.h>

#include <sstream>

#include "agent/support/proc_runner.h"
#include "agent/support/slog.h"
#include "util/numbers.h"

namespace {

constexpr int64_t kSector = 512;  // dm tables count 512-byte sectors whatever the device

bool sectors_to_bytes(const std::string& text, int64_t* bytes) {
  int64_t sectors = 0;
  // Values above INT64_MAX / 512 are refused so the multiply cannot overflow; for example 2048
  // sectors become 1048576 bytes.
  if (!parse_int64(text, &sectors) || sectors < 0 || sectors > INT64_MAX / kSector) return false;
  *bytes = sectors * kSector;
  return true;
}

// "8:2" or "253:0": two decimal numbers around one colon.
bool is_majmin(const std::string& s) {
  size_t colon = s.find(':');
  // Rejects "8", ":2" and "8:", where one side of the colon is missing.
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  int64_t n = 0;
  return parse_int64(s.substr(0, colon), &n) && n >= 0 && parse_int64(s.substr(colon + 1), &n) &&
         n >= 0;
}

bool parse_line(const std::string& line, dm_segment_t* seg) {
  std::istringstream in(line);
  std::string start, length;
  if (!(in >> start >> length >> seg->target)) return false;
  if (!sectors_to_bytes(start, &seg->start) || !sectors_to_bytes(length, &seg->length)) return false;
  // A zero-length segment would not advance the tiling in parse_dm_table.
  if (seg->length == 0) return false;
  seg->device.clear();
  seg->device_offset = 0;
  // Non-linear targets keep device empty and device_offset 0, and their remaining arguments are
  // not read.
  if (seg->target != "linear") return true;
  std::string dev, offset, extra;
  // A linear line needs exactly two more words, so "0 2048 linear 8:2 4096" gives start 0, length
  // 1048576, device "8:2" and device_offset 2097152, while a third word fails the line.
  if (!(in >> dev >> offset) || (in >> extra) || !is_majmin(dev)) return false;
  if (!sectors_to_bytes(offset, &seg->device_offset)) return false;
  seg->device = dev;
  return true;
}

}  // namespace

bool parse_dm_table(const std::string& text, std::vector<dm_segment_t>* out) {
  out->clear();
  std::istringstream lines(text);
  std::string line;
  int64_t next = 0;
  while (std::getline(lines, line)) {
    // Blank or whitespace-only lines are skipped, not failed.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    dm_segment_t seg;
    // Segments must tile the device from byte 0, or the placement would be a guess.
    if (!parse_line(line, &seg) || seg.start != next || seg.length > INT64_MAX - next) {
      out->clear();
      return false;
    }
    next = seg.start + seg.length;
    out->push_back(seg);
  }
  // Text with no table lines gives false.
  return !out->empty();
}

bool dm_table_is_linear(const std::vector<dm_segment_t>& table) {
  for (const dm_segment_t& s : table)
    if (s.target != "linear") return false;
  return !table.empty();
}

int read_dm_table(const std::string& majmin, std::vector<dm_segment_t>* out) {
  out->clear();
  size_t colon = majmin.find(':');
  // Without a colon, -1 is returned before dmsetup runs and nothing is logged.
  if (colon == std::string::npos) return -1;
  std::string major = majmin.substr(0, colon), minor = majmin.substr(colon + 1);
  const char* args[] = {"dmsetup", "table", "-j", major.c_str(), "-m", minor.c_str(), nullptr};
  char* output = nullptr;
  size_t size = 0;
  int result = runcmd(args, output, size);
  // The output may be null; it is freed whether or not the run succeeded.
  std::string text = output != nullptr ? std::string(output, size) : std::string();
  free(output);
  if (result != 0) {
    // A negative result is a failure to run the command, and a positive one is dmsetup's exit
    // status.
    log_error("dmsetup table of %s: %s", majmin.c_str(),
              result < 0 ? run_strerror(result) : ("exit status " + std::to_string(result)).c_str());
    return -1;
  }
  if (!parse_dm_table(text, out)) {
    log_error("dmsetup table of %s not understood: %s", majmin.c_str(), text.c_str());
    return -1;
  }
  return 0;
}
