// The host's byte order, for formats that record the writer's order in a flag.
#pragma once

#include <stdint.h>
#include <string.h>

// True on a big-endian host, where the first byte of a multi-byte integer is
// its most significant.
inline bool host_is_big_endian() {
  const uint16_t probe = 1;
  unsigned char first;
  memcpy(&first, &probe, 1);
  return first == 0;
}
