/*
 * Builds one block's wire message with block_message_build and appends it to the send wait list. A
 * build failure is logged and the block is dropped, so it stays unacknowledged for a later resend.
 * A failed compression allocation aborts the process instead.
 */
#include "agent/network/block_packing.h"

#include <stdlib.h>
#include <string.h>

#include "agent/support/process_end.h"
#include "agent/support/slog.h"
#include "agent/network/waitlist.h"
#include "proto/block_message.h"

int send_block_to_queue(uv_msg_t* /*socket*/, int block_id, uint64_t offset, const char* buf,
                        int size) {
  encoded_block_t m;
  int rc = block_message_build(block_id, offset, buf, size, &m);
  if (rc == BLOCK_MSG_NOMEM_COMPRESS) {
    log_info("zstd malloc error");
    end_process_abort("no memory to compress a block");
  }
  if (rc != BLOCK_MSG_OK) {
    // Nothing queued: the block stays unacknowledged and is resent later.
    log_error("block message for device %d offset %llu not built: %s", block_id,
              static_cast<unsigned long long>(offset), m.error);
    return 0;
  }
  log_info("compress ratio: %d%%", block_message_ratio(m.csize, m.bound));
  add_to_send_waitlist(m.msg, m.msg_size);
  return 0;
}
