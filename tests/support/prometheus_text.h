// A strict reader of the Prometheus text exposition format, enough to check
// the server's metrics file: every sample line is `name{labels} value` or
// `name value`, label values are quoted with \\, \" and \n escapes, every
// sample belongs to a family announced by # TYPE (a summary's or
// histogram's _sum, _count and _bucket included), and the text ends with a
// newline. Test helper only.
#pragma once

#include <ctype.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>

namespace prometheus_test {

struct parsed_t {
  std::map<std::string, double> samples;         // "name{labels as written}" -> value
  std::map<std::string, std::string> types;      // family -> counter, gauge, summary, ...
  std::string error;                             // "" when the text is valid
};

inline bool valid_name(const std::string& n) {
  if (n.empty() || !(isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_' || n[0] == ':')) return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  return true;
}

// Checks `{a="x",b="y"}` from `at` (on '{'); returns the index after '}' or
// npos when malformed.
inline size_t skip_labels(const std::string& line, size_t at) {
  size_t i = at + 1;
  while (i < line.size() && line[i] != '}') {
    size_t eq = line.find('=', i);
    if (eq == std::string::npos || !valid_name(line.substr(i, eq - i))) return std::string::npos;
    if (eq + 1 >= line.size() || line[eq + 1] != '"') return std::string::npos;
    i = eq + 2;
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\') {
        if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"' && line[i + 1] != 'n'))
          return std::string::npos;
        i++;
      }
      i++;
    }
    if (i >= line.size()) return std::string::npos;
    i++;  // the closing quote
    if (i < line.size() && line[i] == ',') i++;
  }
  return i < line.size() ? i + 1 : std::string::npos;
}

inline std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  if (types.count(name)) return name;
  for (const char* suffix : {"_sum", "_count", "_bucket"}) {
    std::string s = suffix;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      std::string base = name.substr(0, name.size() - s.size());
      auto t = types.find(base);
      if (t != types.end() && (t->second == "summary" || t->second == "histogram")) return base;
    }
  }
  return "";
}

inline parsed_t parse(const std::string& text) {
  parsed_t p;
  if (text.empty() || text.back() != '\n') {
    p.error = "does not end with a newline";
    return p;
  }
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    number++;
    const std::string where = "line " + std::to_string(number) + " '" + line + "': ";
    if (line.rfind("# TYPE ", 0) == 0) {
      size_t sp = line.find(' ', 7);
      if (sp == std::string::npos) { p.error = where + "TYPE without a type"; return p; }
      p.types[line.substr(7, sp - 7)] = line.substr(sp + 1);
      continue;
    }
    if (line.rfind("#", 0) == 0 || line.empty()) continue;
    size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string::npos) { p.error = where + "no value"; return p; }
    std::string name = line.substr(0, name_end);
    if (!valid_name(name)) { p.error = where + "bad metric name"; return p; }
    size_t after = name_end;
    if (line[name_end] == '{') {
      after = skip_labels(line, name_end);
      if (after == std::string::npos) { p.error = where + "bad labels"; return p; }
    }
    if (after >= line.size() || line[after] != ' ') { p.error = where + "no space before the value"; return p; }
    std::string value = line.substr(after + 1);
    char* stop = nullptr;
    double v = strtod(value.c_str(), &stop);
    if (value.empty() || *stop != '\0') { p.error = where + "value is not a number"; return p; }
    if (family_of(name, p.types).empty()) { p.error = where + "no # TYPE before it"; return p; }
    p.samples[line.substr(0, after)] = v;
  }
  return p;
}

}  // namespace prometheus_test
