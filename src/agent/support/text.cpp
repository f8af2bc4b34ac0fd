#include "agent/support/text.h"

#include <string.h>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The byte of an escape starting at s[i] ('\\'), or -1 when none starts there.
// Both forms are four characters long.
int escape_at(const std::string& s, size_t i) {
  if (s[i] != '\\' || i + 3 >= s.size()) return -1;
  if (s[i + 1] == 'x' && hex_value(s[i + 2]) >= 0 && hex_value(s[i + 3]) >= 0)
    return hex_value(s[i + 2]) * 16 + hex_value(s[i + 3]);
  if (is_octal_digit(s[i + 1]) && is_octal_digit(s[i + 2]) && is_octal_digit(s[i + 3]))
    return ((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0');
  return -1;
}

}  // namespace

std::string decode_escapes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int byte = escape_at(s, i);
    if (byte < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    i += 3;
  }
  return out;
}

std::vector<std::string> split(std::string s, std::string delimiter) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  for (;;) {
    size_t at_delim = delimiter.empty() ? std::string::npos : s.find(delimiter, pos);
    size_t at_newline = s.find('\n', pos);
    size_t sep = at_delim < at_newline ? at_delim : at_newline;
    if (sep == std::string::npos) {
      tokens.push_back(s.substr(pos));
      return tokens;
    }
    tokens.push_back(s.substr(pos, sep - pos));
    // Advance by the delimiter's length even past a newline (all callers use
    // one-character delimiters, so a newline is skipped exactly); never stall.
    pos = sep + (delimiter.empty() ? 1 : delimiter.size());
    if (pos > s.size()) {
      tokens.push_back(std::string());
      return tokens;
    }
  }
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
