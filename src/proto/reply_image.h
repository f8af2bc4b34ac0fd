// Writes the replies the server sends back to the agent: tpl images of the
// format "S(iiIi)" (type, devno, offset, size), always 36 bytes. The agent only
// decodes them; the server and the tests build them here. Bytes and an
// example: docs/protocol.md ("Reply image"). Pure function, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "proto/reply_record.h"  // kReplyImageSize: header 8 + format 8 + data 20

// Fills `out` with the image of one reply in this host's byte order (flags
// bit 0 set on a big-endian host). Always writes exactly kReplyImageSize bytes.
void write_reply_image(int32_t type, int32_t devno, int64_t offset, int32_t size,
                       unsigned char out[kReplyImageSize]);
