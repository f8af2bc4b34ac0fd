/*
 * Copies a byte range into a new malloc block, refusing null sources and non-positive sizes.
 */
#include "util/memdup.h"

#include <stdlib.h>
#include <string.h>

void* memdup(const void* src, int size) {
  if (src == nullptr || size <= 0) return nullptr;
  void* p = malloc(static_cast<size_t>(size));
  if (p != nullptr) memcpy(p, src, static_cast<size_t>(size));
  return p;
}
