// Constants both ends of the wire agree on. The bytes they describe, with
// worked examples: docs/protocol.md.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bf_proto {
constexpr int kBlockSize = 8388608;                    // largest block a message carries (8 MiB)
constexpr int64_t kBinlogLimit = 10737418240LL;        // agent stops above this binlog size
constexpr int kAgentMaxFrame = 65536;                  // agent receives only 36-byte replies
constexpr int kServerPort = 3389;                      // the TCP port agents connect to
}  // namespace bf_proto

// Marks a frame's payload as a block data message.
constexpr char kBlockMarker[] = "abc";
constexpr size_t kBlockMarkerSize = 3;
// Longest MessagePack part ahead of a block's bytes: fixarray, two uint64, bin32 header.
constexpr size_t kBlockPackHeaderMax = 1 + 9 + 9 + 5;
