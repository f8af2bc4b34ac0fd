// Text helpers for tool output: both escape styles in one decoder, and the
// splitter the lsblk parser cuts columns with.
#include "agent/support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case passes one string to decode_escapes. Both the two-digit \x hex form and the
// three-digit octal form decode, and a malformed escape is copied through unchanged. The decoder
// makes one pass: in "\\x5c040" the \x5c becomes a backslash and "040" stays literal, giving
// "\040" rather than a blank.
TEST(DecodeEscapes, Cases) {
  static const struct {
    const char* name;
    const char* in;
    const char* out;
  } kCases[] = {
      {"lsblk hex blank and backslash", "/mnt/a\\x20b\\x5cc", "/mnt/a b\\c"},
      {"mounts octal blank and backslash", "/mnt/a\\040b\\134c", "/mnt/a b\\c"},
      {"UTF-8 bytes in hex", "/mnt/\\xc3\\xa9t\\xc3\\xa9", "/mnt/\xc3\xa9t\xc3\xa9"},
      {"decoded output is not decoded again", "\\x5c040", "\\040"},
      {"incomplete hex stays", "a\\x2", "a\\x2"},
      {"foreign hex digits stay", "a\\xzz", "a\\xzz"},
      {"incomplete octal stays", "a\\04", "a\\04"},
      {"non-octal digits stay", "a\\089", "a\\089"},
      {"trailing backslash stays", "a\\", "a\\"},
      {"no escapes", "/srv/data", "/srv/data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, decode_escapes(c.in));
  }
}

// Split breaks on the given delimiter and on every newline. It keeps empty tokens between adjacent
// separators and yields a trailing empty token when the text ends in one, so "a b c\n" gives four
// tokens, the last one "". Empty text gives a single empty token.
TEST(Split, Cases) {
  struct {
    const char* name;
    std::string text;
    std::string delimiter;
    std::vector<std::string> tokens;
  } cases[] = {
      {"three words and a newline", "a b c\n", " ", {"a", "b", "c", ""}},
      {"double space gives an empty token", "a  b", " ", {"a", "", "b"}},
      {"newline separates whatever the delimiter", "a|b\nc", "|", {"a", "b", "c"}},
      {"empty text", "", " ", {""}},
      {"no separator", "word", " ", {"word"}},
      {"lsblk line with empty columns", "sdx disk   7:0 64 512\n", " ",
       {"sdx", "disk", "", "", "7:0", "64", "512", ""}},
      {"consecutive newlines", "a\n\nb", " ", {"a", "", "b"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tokens, split(c.text, c.delimiter));
  }
}

}  // namespace
