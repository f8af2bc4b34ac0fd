// Strict decoder of block data messages for the receiving side. What it
// accepts, and the reason it gives for each refusal, is written down once,
// in docs/protocol.md ("What the server accepts"). Every size is checked
// before it is trusted, so hostile bytes can neither crash it nor make it
// allocate. Any thread; each caller brings its own decompression context
// and output buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

#include <string>

#include "proto/wire_constants.h"

constexpr int kMaxDevno = 4096;  // device numbers accepted: 0 .. kMaxDevno - 1
// Largest decompressed content: a full block plus the largest MessagePack
// header ahead of it.
constexpr size_t kMaxBlockContent = static_cast<size_t>(bf_proto::kBlockSize) + kBlockPackHeaderMax;

// One decoded block. `data` points into the caller's output buffer.
struct block_message_t {
  int devno;
  int64_t offset;               // byte offset on the disk, >= 0
  int length;                   // 1 .. kBlockSize
  const unsigned char* data;    // `length` bytes
};

// Largest frame payload a valid block message can have: marker plus the zstd
// bound of the largest content. Use it as the per-stream frame limit.
size_t block_message_max_size();

// True when the payload begins with the block marker "abc".
bool is_block_message(const void* msg, size_t size);

// Decodes `msg` (`size` bytes, marker included). `out_buf` must hold at least
// kMaxBlockContent bytes; `dctx` is the caller's zstd context. Returns 0 and
// fills `out` on success; returns -1 with a one-line reason in `error` (and
// `out` untouched) when the message is rejected.
int decode_block_message(ZSTD_DCtx* dctx, const void* msg, size_t size,
                         unsigned char* out_buf, size_t out_cap, block_message_t* out,
                         std::string* error);

// The MessagePack step alone, on the decompressed `content`. Same result
// convention as above.
int parse_block_content(const unsigned char* content, size_t size, block_message_t* out,
                        std::string* error);
