#include "util/numbers.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

bool parse_int64(const char* text, int64_t* value) {
  // strtoll would skip leading blanks; the whole text must be the number.
  if (text == nullptr || *text == '\0' || isspace(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool parse_int64(const std::string& text, int64_t* value) {
  // An embedded NUL would end the C text early and hide what follows it.
  if (text.find('\0') != std::string::npos) return false;
  return parse_int64(text.c_str(), value);
}

bool parse_int64_in(const char* text, int64_t lo, int64_t hi, int64_t* value) {
  int64_t v = 0;
  if (!parse_int64(text, &v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}
