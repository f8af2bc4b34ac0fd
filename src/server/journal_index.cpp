/*
 * Parses journal lines and answers questions about the newest record at each (devno, offset,
 * length) position. journal_scan streams the file through a fixed buffer, gathers each line, and
 * hands parsed records or bad line numbers to callbacks. journal_index_read and
 * journal_records_to_keep both build on it with a hash map that keeps only the last record per
 * position. journal_index_read turns that map into per-devno vectors sorted by offset and length,
 * plus the longest length per devno; journal_newest, journal_later_overlap and
 * journal_later_covers search those vectors, so they need a filled index. journal_records_to_keep
 * instead walks positions newest first over byte-range unions, dropping records that newer ones
 * hide.
 */
#include "server/journal_index.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_map>

namespace {

constexpr int kMaxDevno = 4095;
constexpr size_t kReadSize = 1 << 20;  // bytes per read of the journal
// A record is at most 20 + 1 + 4 + 1 + 19 + 1 + 19 + 1 + 16 bytes; anything
// longer is not one.
constexpr size_t kMaxRecord = 96;

// Reads a decimal number of at most 19 digits ending at a space or at `end`.
bool number(const char*& p, const char* end, int64_t* out) {
  const char* start = p;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9' && p - start < 19) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  // Example: "42 7" gives 42 with `p` on the space, while "", "4x" and a 20th digit all fail
  // because the next byte is not a space.
  if (p == start || (p < end && *p != ' ') || v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool space(const char*& p, const char* end) {
  if (p >= end || *p != ' ') return false;
  p++;
  return true;
}

// Identifies one position; with position_hash_t it keys the maps that keep the last record seen
// per position, so a later record at the same key replaces an earlier one.
struct position_key_t {
  int devno;
  int64_t offset;
  int64_t length;
  bool operator==(const position_key_t& o) const {
    return devno == o.devno && offset == o.offset && length == o.length;
  }
};

struct position_hash_t {
  size_t operator()(const position_key_t& k) const {
    uint64_t h = static_cast<uint64_t>(k.offset) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(k.length) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(k.devno) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// The last record seen at a position: its number among parsed records and its hash.
struct newest_t {
  uint64_t seq;
  uint64_t hash;
};

// The union of byte ranges of one image, as disjoint sorted ranges
// (first byte -> end), touching ranges merged.
using range_union_t = std::map<int64_t, int64_t>;

// Ranges are disjoint and touching ones are merged, so the bytes are covered only if the one range
// starting at or before `begin` reaches `end`. Example: {0->10, 20->30} covers [5,10) but not
// [5,25).
bool union_covers(const range_union_t& u, int64_t begin, int64_t end) {
  auto it = u.upper_bound(begin);
  if (it == u.begin()) return false;
  --it;
  return it->second >= end;
}

void union_add(range_union_t* u, int64_t begin, int64_t end) {
  auto it = u->upper_bound(begin);
  // A range starting before `begin` that reaches it (touching counts) is merged by starting from
  // it. Example: adding [10,20) to {0->10, 20->30} sets begin to 0, then the loop swallows both
  // ranges, leaving {0->30}.
  if (it != u->begin() && std::prev(it)->second >= begin) {
    --it;
    begin = it->first;
    end = std::max(end, it->second);
  }
  // Every later range starting at or before the growing end is absorbed into it and erased.
  while (it != u->end() && it->first <= end) {
    end = std::max(end, it->second);
    it = u->erase(it);
  }
  (*u)[begin] = end;
}

// Orders by offset, then length; a search key with length 0 sorts before every real entry at its
// offset, since lengths are at least 1.
bool entry_before(const journal_entry_t& a, const journal_entry_t& b) {
  return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
}

// The first entry of `v` (sorted by offset) that may overlap bytes from
// `offset` on: nothing starting more than the longest record earlier can.
std::vector<journal_entry_t>::const_iterator first_possible_overlap(const std::vector<journal_entry_t>& v,
                                                                    int64_t longest, int64_t offset) {
  // An entry at s overlaps bytes from `offset` on only if s plus its length exceeds offset, and no
  // length exceeds `longest`, so starting at offset - longest misses none. Example: longest 512
  // and offset 1000 search from 488; near the start this is clamped to 0.
  int64_t from = offset > longest ? offset - longest : 0;
  return std::lower_bound(v.begin(), v.end(), journal_entry_t{from, 0, 0, 0}, entry_before);
}

}  // namespace

bool parse_journal_record(const char* p, size_t n, journal_record_t* r) {
  const char* end = p + n;
  int64_t devno;
  // Short-circuit order matters: length >= 1 is checked before offset > INT64_MAX - length, which
  // keeps offset + length from overflowing. What follows the last space must be exactly the 16
  // hash digits.
  if (!number(p, end, &r->when) || !space(p, end) || !number(p, end, &devno) ||
      devno > kMaxDevno || !space(p, end) || !number(p, end, &r->offset) || !space(p, end) ||
      !number(p, end, &r->length) || r->length < 1 || r->offset > INT64_MAX - r->length ||
      !space(p, end) || end - p != 16)
    return false;
  uint64_t h = 0;
  // Example: "100 3 4096 512 00000000000000ff" yields when 100, devno 3, offset 4096, length 512,
  // hash 0xff; any uppercase digit fails the record.
  for (; p < end; p++) {
    if (*p >= '0' && *p <= '9') h = h << 4 | static_cast<uint64_t>(*p - '0');
    else if (*p >= 'a' && *p <= 'f') h = h << 4 | static_cast<uint64_t>(*p - 'a' + 10);
    else return false;
  }
  r->devno = static_cast<int>(devno);
  r->hash = h;
  return true;
}

int journal_scan(int fd, int64_t limit, const std::function<void(const journal_record_t&)>& on_record,
                 const std::function<void(uint64_t line_no)>& on_bad, std::string* error) {
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  std::string line;       // the record being gathered across reads
  bool too_long = false;  // the current line passed kMaxRecord: skip to its end
  uint64_t line_no = 0;
  int64_t left = limit;

  // Runs once per line, empty ones too, so line numbers count every newline. An empty or overlong
  // line goes to `on_bad`, or is dropped silently when `on_bad` is empty; the gathering state is
  // then reset for the next line.
  auto finish_line = [&] {
    line_no++;
    journal_record_t r;
    if (!too_long && parse_journal_record(line.data(), line.size(), &r)) {
      on_record(r);
    } else if (on_bad) {
      on_bad(line_no);
    }
    line.clear();
    too_long = false;
  };

  for (;;) {
    size_t want = kReadSize;
    // With a limit, reads never pass it; `left` is ignored when limit is -1.
    if (limit >= 0 && static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
    if (want == 0) break;
    ssize_t n = read(fd, buf.get(), want);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("read: ") + strerror(errno);
      return -1;
    }
    if (n == 0) break;
    left -= n;
    const char* p = buf.get();
    const char* end = p + n;
    while (p < end) {
      // A line can span reads: its bytes so far stay in `line` until a newline turns up.
      const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (!too_long) {
        // The check comes before the append, so `line` never holds more than kMaxRecord bytes; the
        // rest of an overlong line is passed over up to its newline.
        if (line.size() + static_cast<size_t>(stop - p) > kMaxRecord) {
          too_long = true;
          line.clear();
        } else {
          line.append(p, stop);
        }
      }
      if (nl == nullptr) break;
      finish_line();
      p = nl + 1;
    }
  }
  // A last record without its newline still counts when it is whole.
  if (!line.empty() || too_long) finish_line();
  return 0;
}

int journal_index_read(int fd, journal_index_t* out, std::string* error) {
  std::unordered_map<position_key_t, newest_t, position_hash_t> newest;
  int rc = journal_scan(
      fd, -1,
      [&](const journal_record_t& r) {
        out->records++;
        // The running count of parsed records serves as the seq, so each position keeps its last
        // record and that record's place in the file. The counters in `out` are incremented, not
        // reset first.
        newest[{r.devno, r.offset, r.length}] = newest_t{out->records, r.hash};
      },
      [&](uint64_t line_no) {
        out->unparsable++;
        if (out->first_unparsable == 0) out->first_unparsable = line_no;
      },
      error);
  if (rc != 0) return -1;

  // Filling positions and longest together gives both maps the same devnos, which the .at() calls
  // in the queries rely on.
  for (auto& kv : newest) {
    const position_key_t& k = kv.first;
    out->positions[k.devno].push_back({k.offset, k.length, kv.second.seq, kv.second.hash});
    int64_t& longest = out->longest[k.devno];
    longest = std::max(longest, k.length);
  }
  // Sorting makes the binary searches below valid; the hash map's iteration order is unspecified.
  for (auto& kv : out->positions) std::sort(kv.second.begin(), kv.second.end(), entry_before);
  return 0;
}

const journal_entry_t* journal_newest(const journal_index_t& j, int devno, int64_t offset,
                                      int64_t length) {
  auto it = j.positions.find(devno);
  if (it == j.positions.end()) return nullptr;
  journal_entry_t key{offset, length, 0, 0};
  // Binary search for the exact key; null when the devno or that position has no record.
  auto e = std::lower_bound(it->second.begin(), it->second.end(), key, entry_before);
  if (e == it->second.end() || e->offset != offset || e->length != length) return nullptr;
  return &*e;
}

const journal_entry_t* journal_later_overlap(const journal_index_t& j, int devno, int64_t offset,
                                             int64_t length, uint64_t seq) {
  auto it = j.positions.find(devno);
  if (it == j.positions.end()) return nullptr;
  const std::vector<journal_entry_t>& v = it->second;
  auto e = first_possible_overlap(v, j.longest.at(devno), offset);
  const int64_t end = offset + length;
  // The newest of them: a compaction that drops covered records keeps it.
  const journal_entry_t* newest = nullptr;
  // Entries are sorted by offset, so none starting at or after `end` can overlap; earlier ones
  // count only if they reach past `offset`. The queried position itself is skipped.
  for (; e != v.end() && e->offset < end; ++e) {
    bool same = e->offset == offset && e->length == length;
    if (!same && e->offset + e->length > offset && e->seq > seq && (newest == nullptr || e->seq > newest->seq))
      newest = &*e;
  }
  return newest;
}

bool journal_later_covers(const journal_index_t& j, int devno, int64_t offset, int64_t length, uint64_t seq) {
  auto it = j.positions.find(devno);
  if (it == j.positions.end()) return false;
  const std::vector<journal_entry_t>& v = it->second;
  auto e = first_possible_overlap(v, j.longest.at(devno), offset);
  const int64_t end = offset + length;
  // Entries come by first byte: the first gap left before `reach` is final.
  int64_t reach = offset;
  // Example: [0,100) with seq 3 and entries {0,50,seq 5} then {40,70,seq 6}: reach goes 0, 50,
  // 110, so the result is true. Entries not newer than `seq` leave reach alone, and seq 0 lets
  // every entry count since seqs start at 1.
  for (; e != v.end() && e->offset <= reach && reach < end; ++e)
    if (e->seq > seq) reach = std::max(reach, e->offset + e->length);
  return reach >= end;
}

int journal_records_to_keep(int fd, int64_t limit, std::vector<journal_record_t>* out, std::string* error) {
  // The newest record of each position, numbered in file order.
  struct numbered_t {
    uint64_t seq;
    journal_record_t r;
  };
  std::unordered_map<position_key_t, numbered_t, position_hash_t> newest;
  uint64_t seq = 0;
  // Bad lines are skipped because on_bad is empty. The pre-incremented seq numbers parsed records
  // from 1, and a later record replaces the earlier one at its position.
  if (journal_scan(fd, limit, [&](const journal_record_t& r) { newest[{r.devno, r.offset, r.length}] = {++seq, r}; },
                   nullptr, error) != 0)
    return -1;
  std::vector<numbered_t> order;
  order.reserve(newest.size());
  for (auto& kv : newest) order.push_back(kv.second);
  // The map is freed before the unions are built; `order` holds everything still needed.
  newest.clear();
  // Sorting by seq restores the order in which each surviving record was written.
  std::sort(order.begin(), order.end(), [](const numbered_t& x, const numbered_t& y) { return x.seq < y.seq; });
  // Newest first: a record whose bytes newer records cover whole is dropped.
  std::map<int, range_union_t> newer;  // devno -> bytes written by the records seen so far
  std::vector<bool> keep(order.size(), false);
  // Counts down without unsigned wrap; an empty journal skips the loop.
  for (size_t i = order.size(); i-- > 0;) {
    const journal_record_t& r = order[i].r;
    range_union_t& u = newer[r.devno];
    // Only kept records join the union, since a dropped one already lies inside it. Example,
    // newest first: [0,100) is kept, an older [10,20) is covered and dropped, and an older
    // [90,120) is kept.
    if (union_covers(u, r.offset, r.offset + r.length)) continue;
    keep[i] = true;
    union_add(&u, r.offset, r.offset + r.length);
  }
  out->clear();
  for (size_t i = 0; i < order.size(); i++)
    if (keep[i]) out->push_back(order[i].r);
  return 0;
}
