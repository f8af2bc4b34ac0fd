// Block buffers: page-aligned buffers of one block (8 MiB), fit for direct
// reads, shared by reference between the reader, the unacknowledged-block
// manager and the packing threads, and kept for reuse when the last holder
// lets go. Any thread may take or drop a buffer; the pool's lock is a leaf
// (it may be taken while mLock is held, never the other way round).
#pragma once

#include <stddef.h>

#include <memory>

constexpr size_t kBlockBufferAlign = 4096;  // bytes; covers 512- and 4096-byte sectors
constexpr int kBlockBuffersKept = 4;        // idle buffers kept for reuse; more are freed

// A buffer of bf_proto::kBlockSize bytes aligned to kBlockBufferAlign, or null
// when memory is short. Its bytes are undefined (a reused buffer holds the old
// block). It goes back to the pool when the last copy of the pointer is
// dropped; whoever holds a copy may read it, only the taker writes it, and
// only before handing a copy to anyone else.
std::shared_ptr<char> block_buffer_take();

// Buffers taken and not yet back (all threads).
int block_buffers_in_use();

// Idle buffers kept for reuse.
int block_buffers_idle();

// Frees the idle buffers (tests; any thread).
void block_buffers_trim();
