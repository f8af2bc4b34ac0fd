/*
 * Reads a manifest as JSON lines, checks each against strict rules, and collects disks and blocks
 * in file order. read_manifest pulls lines through next_line into a fixed buffer, skips blank
 * ones, parses each with a strict jsoncpp reader, and hands the object to reader_t according to
 * its "type". reader_t holds the sets that catch repeated devnos, positions and ids across lines.
 * The first non-blank line must be the header; after it, disk and block lines may come in any
 * order, because a block's disk is checked only after the last line.
 */
#include "server/manifest.h"

#include <json/json.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

namespace {

constexpr int kMaxDevno = 4095;  // as on the wire (docs/protocol.md)

// Reads one line without its newline into `line`, through `buf` of
// kManifestMaxLine + 1 bytes (lines may hold NUL bytes). Returns 1, 0 at the
// end of the input, -1 when the line is longer than kManifestMaxLine (the
// rest of it is not read), -2 on a read error.
int next_line(std::istream& in, std::vector<char>* buf, std::string* line) {
  // The buffer's extra byte leaves room for getline's terminating NUL, so lines of up to
  // kManifestMaxLine bytes fit. The length comes from gcount rather than the NUL, which keeps NUL
  // bytes inside a line.
  in.getline(buf->data(), static_cast<std::streamsize>(buf->size()));
  const std::streamsize n = in.gcount();
  if (in.bad()) return -2;
  if (n == 0 && in.eof()) return 0;
  if (in.fail() && !in.eof()) return -1;  // buf filled before a newline came
  // gcount counts the newline too, when there was one.
  const size_t stored = static_cast<size_t>(in.eof() ? n : n - 1);
  // Example: "ab\n" gives gcount 3 and stores 2 bytes, while a last line "ab" with no newline sets
  // eof and stores both.
  line->assign(buf->data(), stored);
  if (in.eof()) in.clear(in.rdstate() & ~std::ios::failbit);
  return 1;
}

bool blank(const std::string& s) {
  // Lines holding nothing or only spaces, tabs and carriage returns are skipped but still counted.
  return s.find_first_not_of(" \t\r") == std::string::npos;
}

// An integer field within [lo, hi]; JSON integers only (no 1.0, no "1").
bool get_int(const Json::Value& obj, const char* name, int64_t lo, int64_t hi, int64_t* out,
             std::string* error) {
  const Json::Value& v = obj[name];
  if (v.isNull()) {
    *error = std::string("no \"") + name + "\"";
    return false;
  }
  // jsoncpp stores 1.0 as a real value and "1" as a string, so both fail here; isInt64 refuses
  // unsigned values above INT64_MAX before asInt64 is read.
  bool integer = v.type() == Json::intValue || v.type() == Json::uintValue;
  if (!integer || !v.isInt64() || v.asInt64() < lo || v.asInt64() > hi) {
    *error = std::string("\"") + name + "\" must be an integer from " + std::to_string(lo) +
             " to " + std::to_string(hi);
    return false;
  }
  *out = v.asInt64();
  return true;
}

// An optional boolean field: `fallback` when absent.
bool get_bool(const Json::Value& obj, const char* name, bool fallback, bool* out, std::string* error) {
  const Json::Value& v = obj[name];
  if (v.isNull()) {
    *out = fallback;
    return true;
  }
  if (!v.isBool()) {
    *error = std::string("\"") + name + "\" must be true or false";
    return false;
  }
  *out = v.asBool();
  return true;
}

bool get_hash(const Json::Value& obj, uint64_t* out, std::string* error) {
  const Json::Value& v = obj["xxh64"];
  // A missing or non-string field becomes empty and then fails the length check.
  std::string s = v.isString() ? v.asString() : "";
  bool ok = s.size() == 16;
  uint64_t h = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') h = h << 4 | static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') h = h << 4 | static_cast<uint64_t>(c - 'a' + 10);
    else ok = false;
  }
  if (!ok) {
    *error = "\"xxh64\" must be 16 lowercase hex digits";
    return false;
  }
  *out = h;
  return true;
}

// Strict JSON: no comments, nothing after the value, no duplicate keys, and
// little nesting (a manifest line has none).
std::unique_ptr<Json::CharReader> strict_reader() {
  Json::CharReaderBuilder builder;
  // strictMode refuses comments, trailing content and repeated keys; the lowered stackLimit bounds
  // nesting depth.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = 16;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Parses one line into an object. False with `error` when it is not one.
bool parse_object(Json::CharReader* reader, const std::string& line, Json::Value* out,
                  std::string* error) {
  std::string errs;
  try {
    if (!reader->parse(line.data(), line.data() + line.size(), out, &errs)) {
      size_t nl = errs.find('\n', errs.find('\n') + 1);  // "* Line 1, Column 5\n  why\n"
      *error = "not JSON: " + (nl == std::string::npos ? errs : errs.substr(0, nl));
      for (char& c : *error)
        if (c == '\n') c = ' ';
      return false;
    }
  } catch (const std::exception& e) {  // nesting beyond stackLimit
    *error = std::string("not JSON: ") + e.what();
    return false;
  }
  if (!out->isObject()) {
    *error = "not a JSON object";
    return false;
  }
  return true;
}

// Holds what earlier lines declared (the devnos with a disk line, and the positions and ids of
// blocks), so a repeat anywhere in the file is refused.
struct reader_t {
  manifest_t* out;
  std::set<int> devnos;
  std::set<std::tuple<int, int64_t, int64_t>> positions;
  std::set<int64_t> ids;

  bool header(const Json::Value& obj, std::string* error) {
    int64_t version;
    if (obj["type"] != "manifest") {
      *error = "the first line must be {\"type\":\"manifest\",\"version\":1}";
      return false;
    }
    // The range 1..1 accepts only version 1; get_int's message is replaced by one naming the
    // supported version.
    if (!get_int(obj, "version", 1, 1, &version, error)) {
      *error = "unsupported manifest version (this reader knows version 1)";
      return false;
    }
    return true;
  }

  bool disk(const Json::Value& obj, std::string* error) {
    manifest_disk_t d;
    int64_t devno;
    // Size may be -1 (unknown) or 0 (no medium), and "offline" defaults to false when absent.
    if (!get_int(obj, "devno", 0, kMaxDevno, &devno, error) ||
        !get_int(obj, "size", -1, INT64_MAX, &d.size, error) ||
        !get_bool(obj, "offline", false, &d.offline, error))
      return false;
    const Json::Value& path = obj["path"];
    if (!path.isString()) {
      *error = "\"path\" must be a string";
      return false;
    }
    d.devno = static_cast<int>(devno);
    d.path = path.asString();
    // A devno repeated on a later disk line is refused before that disk is stored.
    if (!devnos.insert(d.devno).second) {
      *error = "disk " + std::to_string(d.devno) + " listed twice";
      return false;
    }
    out->disks.push_back(d);
    return true;
  }

  bool block(const Json::Value& obj, std::string* error) {
    manifest_block_t b;
    int64_t devno;
    // Order matters: offset is read first, so the upper bound for length, INT64_MAX - offset,
    // keeps offset + length within int64. Example: offset INT64_MAX - 1 allows only length 1.
    // "verifiable" defaults to true when absent.
    if (!get_int(obj, "devno", 0, kMaxDevno, &devno, error) ||
        !get_int(obj, "offset", 0, INT64_MAX - 1, &b.offset, error) ||
        !get_int(obj, "length", 1, INT64_MAX - b.offset, &b.length, error) ||
        !get_hash(obj, &b.xxh64, error) || !get_int(obj, "id", INT64_MIN, INT64_MAX, &b.id, error) ||
        !get_bool(obj, "verifiable", true, &b.verifiable, error))
      return false;
    b.devno = static_cast<int>(devno);
    // Position and id must each be unique over the whole manifest; the position test runs first.
    if (!positions.insert({b.devno, b.offset, b.length}).second) {
      *error = "position listed twice";
      return false;
    }
    if (!ids.insert(b.id).second) {
      *error = "id " + std::to_string(b.id) + " listed twice";
      return false;
    }
    out->blocks.push_back(b);
    return true;
  }
};

}  // namespace

int read_manifest(std::istream& in, manifest_t* out, std::string* error) {
  reader_t r{out, {}, {}, {}};
  std::unique_ptr<Json::CharReader> json = strict_reader();
  std::vector<char> buf(kManifestMaxLine + 1);
  std::string line;
  std::map<int, size_t> first_block_line;  // devno -> line of its first block
  bool have_header = false;
  // Counts every line, blank ones included, so the reported numbers match the file.
  size_t number = 0;
  for (;;) {
    int rc = next_line(in, &buf, &line);
    number++;
    if (rc == 0) break;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (rc == -1) {
      *error = at + "longer than " + std::to_string(kManifestMaxLine) + " bytes";
      return -1;
    }
    if (rc == -2) {
      *error = "read error";
      return -1;
    }
    if (blank(line)) continue;
    Json::Value obj;
    std::string why;
    bool ok = parse_object(json.get(), line, &obj, &why);
    // The first non-blank line is taken as the header; once it is accepted, every later line is
    // dispatched by its type.
    if (ok && !have_header) {
      ok = r.header(obj, &why);
      have_header = ok;
    } else if (ok) {
      const Json::Value& type = obj["type"];
      if (type == "disk") {
        ok = r.disk(obj, &why);
      } else if (type == "block") {
        ok = r.block(obj, &why);
        // emplace keeps only the line of a devno's first block, for the message below.
        if (ok) first_block_line.emplace(out->blocks.back().devno, number);
      } else {
        why = type.isString() ? "unknown type \"" + type.asString() + "\"" : "no \"type\"";
        ok = false;
      }
    }
    // The first error stops reading; `out` keeps whatever earlier lines added.
    if (!ok) {
      *error = at + why;
      return -1;
    }
  }
  if (!have_header) {
    *error = "empty manifest (no {\"type\":\"manifest\",\"version\":1} line)";
    return -1;
  }
  for (auto& kv : first_block_line) {
    if (r.devnos.count(kv.first) == 0) {
      *error = "line " + std::to_string(kv.second) + ": block of devno " + std::to_string(kv.first) +
               " without a disk line";
      return -1;
    }
  }
  return 0;
}

// Writes only the position fields, with no hash or id, as one line ending in its newline.
std::string manifest_block_line(int devno, int64_t offset, int64_t length) {
  return "{\"type\":\"block\",\"devno\":" + std::to_string(devno) + ",\"offset\":" +
         std::to_string(offset) + ",\"length\":" + std::to_string(length) + "}\n";
}
