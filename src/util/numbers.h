// Strict parsing of decimal numbers from text that came from outside (tool
// output, command lines). Pure functions; any thread.
#pragma once

#include <stdint.h>

#include <string>

// True and *value set when `text` is a whole decimal number (optional sign)
// that fits 64 bits and nothing else; false (value untouched) otherwise,
// including for empty text, blanks and trailing characters.
bool parse_int64(const char* text, int64_t* value);
bool parse_int64(const std::string& text, int64_t* value);

// parse_int64, and the number lies in [lo, hi].
bool parse_int64_in(const char* text, int64_t lo, int64_t hi, int64_t* value);
