// Heap copies of byte ranges. Any thread.
#pragma once

// New malloc block with `size` bytes of `src`; null when src is null, size <= 0
// or memory is short. The caller frees it.
void* memdup(const void* src, int size);
