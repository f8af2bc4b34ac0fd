// What an agent's journal (its binlog) says about each position: the newest
// record at every (devno, offset, length), its place in the file and its
// hash. The journal is read as a stream in fixed-size pieces, so its size
// does not matter, only the number of distinct positions in it. Records that
// do not parse are counted, never fatal. Any thread; no shared state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// One parsed record line.
struct journal_record_t {
  int64_t when = 0;  // unix time
  int devno = 0;
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t hash = 0;
};

// Parses "<unix time> <devno> <offset> <length> <16 lowercase hex digits>"
// (no newline): single spaces, decimal digits only, devno 0..4095, length at
// least 1, offset + length within int64. True with `r` filled.
bool parse_journal_record(const char* p, size_t n, journal_record_t* r);

// The newest record at one position.
struct journal_entry_t {
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t seq = 0;   // the record's number among the records that parsed, from 1
  uint64_t hash = 0;
};

struct journal_index_t {
  // Per devno, every position sorted by offset, then length.
  std::map<int, std::vector<journal_entry_t>> positions;
  std::map<int, int64_t> longest;  // per devno, the longest record's length
  uint64_t records = 0;            // lines that parsed
  uint64_t unparsable = 0;         // lines that did not
  uint64_t first_unparsable = 0;   // line number of the first of them, 0 when none
};

// Reads journal lines from `fd`, from its current position to its end or
// for at most `limit` bytes (-1: no limit; a last line cut by the limit is
// taken as it is), in fixed-size pieces. Calls `on_record` for each line that
// parses and, when given, `on_bad` with the line number (from 1) of each that
// does not. Returns 0, or -1 with the system's error in `error`.
int journal_scan(int fd, int64_t limit, const std::function<void(const journal_record_t&)>& on_record,
                 const std::function<void(uint64_t line_no)>& on_bad, std::string* error);

// Reads the journal from `fd` to its end. Returns 0 with `out` filled, or -1
// with the system's error in `error` when a read fails.
int journal_index_read(int fd, journal_index_t* out, std::string* error);

// The newest record at exactly (devno, offset, length), or null.
const journal_entry_t* journal_newest(const journal_index_t& j, int devno, int64_t offset,
                                      int64_t length);

// The newest record newer than `seq` at another position of `devno` that
// overlaps [offset, offset + length), or null.
const journal_entry_t* journal_later_overlap(const journal_index_t& j, int devno, int64_t offset,
                                             int64_t length, uint64_t seq);

// True when records newer than `seq` (0: any) at other positions of `devno`
// cover every byte of [offset, offset + length).
bool journal_later_covers(const journal_index_t& j, int devno, int64_t offset, int64_t length, uint64_t seq);

// The records a compacted journal keeps, read from `fd` as journal_scan
// does (at most `limit` bytes, -1: to the end): the newest record of each
// position, less those whose bytes newer records cover whole, in the order
// they were written. Returns 0 with `out` filled, or -1 with `error`.
int journal_records_to_keep(int fd, int64_t limit, std::vector<journal_record_t>* out, std::string* error);
