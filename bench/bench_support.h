// Pieces the benchmark programs share: the mixed block content they send and
// the page-cache drop before a measured pass.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../tests/support/server_test_client.h"

namespace bench {

// A new directory "/tmp/<prefix>.XXXXXX"; "" when it cannot be made.
inline std::string make_temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  return mkdtemp(&tmpl[0]) != nullptr ? tmpl : std::string();
}

// A realistic mix by index: empty blocks, text-like blocks, incompressible
// blocks, each `size` bytes and the same for the same index.
inline std::string mixed_block(int i, int size) {
  switch (i % 3) {
    case 0: return std::string(static_cast<size_t>(size), '\0');
    case 1: {
      std::string s;
      s.reserve(static_cast<size_t>(size));
      const char* words[] = {"block ", "ferry ", "disk ", "image ", "server ", "agent ", "\n"};
      uint32_t x = static_cast<uint32_t>(i) + 1;
      while (s.size() < static_cast<size_t>(size)) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 7];
      }
      s.resize(static_cast<size_t>(size));
      return s;
    }
    default: return server_test::pattern_block(size, static_cast<unsigned>(i));
  }
}

// Writes dirty pages out and empties the page cache (needs root; does
// nothing otherwise), so the next pass reads from the device.
inline void drop_caches() {
  sync();
  FILE* f = fopen("/proc/sys/vm/drop_caches", "w");
  if (f != nullptr) {
    fputs("3\n", f);
    fclose(f);
  }
}

}  // namespace bench
