// Text helpers for the output of system tools. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

// Decodes the two escape styles tools use for blanks and other bytes in
// names: "\xHH" (lsblk -r) and "\NNN" octal (/proc/mounts). Anything else,
// including a backslash that starts neither form, is kept as it is.
std::string decode_escapes(const std::string& s);

// Cuts `s` at every `delimiter` and every "\n"; consecutive separators give
// empty tokens, a trailing separator a final empty token.
std::vector<std::string> split(std::string s, std::string delimiter);

// `s` without the newlines and blanks that end it (sysfs attributes end in "\n").
std::string trim_end(std::string s);

// True when `s` begins with `prefix`.
bool starts_with(const std::string& s, const char* prefix);
