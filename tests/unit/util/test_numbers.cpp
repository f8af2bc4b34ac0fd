// Strict decimal parsing: whole numbers only, 64-bit range, optional bounds.
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row per input: the label shown by SCOPED_TRACE, the text, whether parsing should succeed,
// and the value expected when it does.
struct number_case_t {
  const char* name;
  std::string text;
  bool ok;
  int64_t value;
};

// Only an optionally signed run of decimal digits filling the whole string is accepted; blanks on
// either side, fractions, hex prefixes and a NUL inside the string are refused, and one past
// INT64_MAX fails as overflow.
TEST(ParseInt64, Cases) {
  static const number_case_t kCases[] = {
      {"zero", "0", true, 0},
      {"plain", "4096", true, 4096},
      {"negative", "-12", true, -12},
      {"plus sign", "+7", true, 7},
      {"largest", "9223372036854775807", true, INT64_MAX},
      {"smallest", "-9223372036854775808", true, INT64_MIN},
      {"overflow", "9223372036854775808", false, 0},
      {"empty", "", false, 0},
      {"trailing letters", "12ab", false, 0},
      {"trailing blank", "12 ", false, 0},
      {"leading blank", " 12", false, 0},
      {"leading newline", "\n12", false, 0},
      {"fraction", "1.5", false, 0},
      {"hex", "0x10", false, 0},
      {"embedded NUL", std::string("12\0" "3", 4), false, 0},
  };
  for (const number_case_t& c : kCases) {
    SCOPED_TRACE(c.name);
    // -999 is a sentinel no case produces, so any write to v on a failed parse shows up in the
    // check below.
    int64_t v = -999;
    EXPECT_EQ(c.ok, parse_int64(c.text, &v));
    EXPECT_EQ(c.ok ? c.value : -999, v);  // untouched on failure
  }
}

TEST(ParseInt64, NullTextIsRefused) {
  int64_t v = 5;
  // The cast picks the C-string form; a null pointer fails and leaves v at 5.
  EXPECT_FALSE(parse_int64(static_cast<const char*>(nullptr), &v));
  EXPECT_EQ(5, v);
}

// Bounds are inclusive: 65535 passes for 0..65535, while 65536 and -1 fail and leave v at the last
// accepted 65535.
TEST(ParseInt64In, Bounds) {
  int64_t v = -1;
  EXPECT_TRUE(parse_int64_in("65535", 0, 65535, &v));
  EXPECT_EQ(65535, v);
  EXPECT_FALSE(parse_int64_in("65536", 0, 65535, &v));
  EXPECT_FALSE(parse_int64_in("-1", 0, 65535, &v));
  EXPECT_EQ(65535, v);
}

}  // namespace
