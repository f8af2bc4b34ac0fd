/*
 * Builds the manifest text as JSON lines from disk records and ledger rows, and reads the server's
 * repair list back into block positions. format_manifest writes the header, then a line for each
 * disk, then a block line for each row that row_on_current_disks keeps. It marks with
 * "verifiable":false those rows that unconfirmed_rows_t::overwrite reports. unconfirmed_rows_t
 * sorts its rows once when it is built, so each overwrite query only binary-searches a short
 * window. parse_repair_list reads line by line with one JSON reader and stops at the first bad
 * block line.
 */
#include "agent/manifest.h"

#include <inttypes.h>
#include <stdio.h>

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <tuple>

#include "proto/wire_constants.h"

namespace {

// A disk whose size says nothing about its replica: no medium, or unknown.
bool disk_size_unknown(const disk_info_t* d) { return d->is_offline || d->size <= 0; }

// Key order is server, then device number, then offset. The same comparator must both sort rows_
// and drive upper_bound in overwrite, or the search window would be wrong.
bool before(const ledger_row_t& a, const ledger_row_t& b) {
  return std::tie(a.server, a.devno, a.offset) < std::tie(b.server, b.devno, b.offset);
}

}  // namespace

std::string manifest_disk_line(const disk_info_t* d) {
  char line[256];
  // valueToQuotedString escapes quotes and control characters in the disk name into a valid JSON
  // string. The offline member is added when the disk is offline or its size is 0 or negative.
  snprintf(line, sizeof line, "{\"type\":\"disk\",\"devno\":%d,\"path\":%s,\"size\":%lld%s}\n",
           d->device_index, Json::valueToQuotedString(d->name).c_str(),
           static_cast<long long>(d->size), disk_size_unknown(d) ? ",\"offline\":true" : "");
  return line;
}

std::string manifest_block_line(const ledger_row_t& r, bool verifiable) {
  char line[512];
  // The hash prints as 16 zero-padded lowercase hex digits, so 0x1f becomes 000000000000001f. An
  // unverifiable row gets its extra member just before the closing brace.
  snprintf(line, sizeof line,
           "{\"type\":\"block\",\"devno\":%d,\"offset\":%lld,\"length\":%d,\"xxh64\":\"%016" PRIx64
           "\",\"id\":%lld,\"server\":%s%s}\n",
           r.devno, static_cast<long long>(r.offset), r.size, r.hash,
           static_cast<long long>(r.id), Json::valueToQuotedString(r.server.c_str()).c_str(),
           verifiable ? "" : ",\"verifiable\":false");
  return line;
}

unconfirmed_rows_t::unconfirmed_rows_t(std::vector<ledger_row_t> rows) : rows_(std::move(rows)) {
  // Sorting once lets overwrite binary-search instead of scanning every row for each acknowledged
  // row.
  std::sort(rows_.begin(), rows_.end(), before);
  // longest_ bounds how far before a block's offset an overlapping row can start.
  for (const ledger_row_t& r : rows_) longest_ = std::max<int64_t>(longest_, r.size);
}

bool unconfirmed_rows_t::overwrite(const ledger_row_t& acked) const {
  // Rows that can reach the block start within [offset - longest, end).
  ledger_row_t from = acked;
  // Example: acked at offset 1000, size 100, longest_ 300, gives a start key of 700. upper_bound
  // skips a row at exactly 700, but that row ends at 1000 at most and so touches no byte of the
  // block. Rows starting earlier end before 1000.
  from.offset = acked.offset - longest_;
  // The window ends at another server or device, or at the first row starting at or past the
  // block's end.
  for (auto it = std::upper_bound(rows_.begin(), rows_.end(), from, before);
       it != rows_.end() && it->server == acked.server && it->devno == acked.devno &&
       it->offset < acked.offset + acked.size;
       ++it) {
    // Example: acked offset 1000, size 100, id 5, against a row at offset 900, size 200, id 7. The
    // row ends at 1100, which is past 1000, and 7 > 5, so the result is true. The same row with id
    // 3 is older and is ignored.
    if (it->offset + it->size > acked.offset && it->id > acked.id) return true;
  }
  return false;
}

std::string manifest_header_line() {
  return "{\"type\":\"manifest\",\"version\":" + std::to_string(kManifestVersion) + "}\n";
}

namespace {

// A whole non-negative number that fits `max`.
bool member_in_range(const Json::Value& obj, const char* name, int64_t max, int64_t* out) {
  const Json::Value& v = obj[name];
  // isIntegral refuses fractions such as 1.5. isInt64 refuses integers above the int64 range.
  if (!v.isIntegral() || !v.isInt64()) return false;
  int64_t n = v.asInt64();
  // Zero passes here; read_line refuses a zero length on its own.
  if (n < 0 || n > max) return false;
  *out = n;
  return true;
}

// Why a repair-list line cannot name a position, or "" when it does (or is
// not a block line: *is_block false).
std::string read_line(Json::CharReader& reader, const std::string& line, bool* is_block,
                      block_position_t* p) {
  Json::Value v;
  std::string errs;
  *is_block = false;
  // The parser's error text is dropped; only a short reason goes back to the caller.
  if (!reader.parse(line.data(), line.data() + line.size(), &v, &errs)) return "not JSON";
  if (!v.isObject()) return "not a JSON object";
  // Header, disk and any other non-block lines return "" with *is_block false, so they are skipped
  // rather than counted as errors.
  if (v["type"] != "block") return "";
  *is_block = true;
  int64_t devno = 0, offset = 0, length = 0;
  if (!member_in_range(v, "devno", INT32_MAX, &devno)) return "no valid devno";
  if (!member_in_range(v, "offset", INT64_MAX, &offset)) return "no valid offset";
  // A length must lie in 1..kBlockSize.
  if (!member_in_range(v, "length", bf_proto::kBlockSize, &length) || length == 0)
    return "no valid length";
  *p = block_position_t{static_cast<int>(devno), offset, static_cast<int>(length)};
  return "";
}

}  // namespace

bool row_on_current_disks(const std::vector<disk_info_t*>& disks, const ledger_row_t& row) {
  // Example: disk size 4096 and a row at offset 4000 of size 200 gives 4200 > 4096, so the row is
  // left out. With size -1 the same row is kept.
  for (const disk_info_t* d : disks) {
    // Only the first disk with a matching device number decides.
    if (d->device_index != row.devno) continue;
    // A disk whose size is unknown (-1) cannot rule a row out; one without a
    // medium (size 0) rules out every row: rows past an earlier shrink of it
    // would otherwise come back as blocks the server must hold.
    return d->size < 0 || row.offset + row.size <= d->size;
  }
  // No disk carries the row's device number any more.
  return false;
}

std::string format_manifest(const std::vector<disk_info_t*>& disks,
                            const std::vector<ledger_row_t>& rows,
                            const unconfirmed_rows_t& unconfirmed) {
  std::string out = manifest_header_line();
  for (const disk_info_t* d : disks) out += manifest_disk_line(d);
  for (const ledger_row_t& r : rows)
    if (row_on_current_disks(disks, r)) out += manifest_block_line(r, !unconfirmed.overwrite(r));
  return out;
}

int parse_repair_list(const std::string& text, std::vector<block_position_t>* positions,
                      std::string* error) {
  positions->clear();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::istringstream lines(text);
  std::string line;
  // n also counts blank lines, so the "line N" in an error matches the text's own numbering.
  for (int n = 1; std::getline(lines, line); n++) {
    // Lines of only spaces, tabs or a CR left by CRLF endings are skipped.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    bool is_block = false;
    block_position_t p{};
    std::string why = read_line(*reader, line, &is_block, &p);
    if (!why.empty()) {
      *error = "line " + std::to_string(n) + ": " + why;
      // An error returns no partial list.
      positions->clear();
      return -1;
    }
    if (is_block) positions->push_back(p);
  }
  // Empty text, or text with no block line, returns 0 and an empty list.
  return 0;
}
