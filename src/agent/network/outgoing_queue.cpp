#include "agent/network/outgoing_queue.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/run_state.h"
#include "agent/network/block_packing.h"
#include "agent/network/connection_pool.h"
#include "agent/support/process_end.h"
#include "agent/support/slog.h"
#include "agent/network/waitlist.h"
#include "util/memdup.h"

namespace {
std::atomic<int> g_block_threads{0};  // threads started by the hand-over; any thread

void send_shared_block_and_release(uv_msg_t* socket, int block_id, uint64_t offset,
                                   std::shared_ptr<const char> bytes, int size) {
  send_block_to_queue(socket, block_id, offset, bytes.get(), size);
  bytes.reset();  // before the count drops: a caller that saw it drop sees the share gone
  g_block_threads--;
  wake_sender_for_blocks();  // see send_block_to_queue_done_free
}
}  // namespace

int block_threads_in_flight() { return g_block_threads.load(); }

int send_block_to_queue_done_free(uv_msg_t* socket, int block_id, uint64_t offset, char* buf,
                                  int size) {
  send_block_to_queue(socket, block_id, offset, buf, size);
  free(buf);
  g_block_threads--;
  // The hand-over's wake-up may have run before this message was queued; wake
  // the sender again so the message leaves now, not at the next resend.
  wake_sender_for_blocks();
  return 0;
}

int send_block_to_queue_with_copy_in_new_thread(uv_msg_t* socket, int block_id, uint64_t offset,
                                                 char* buf, int size) {
  char* copy = static_cast<char*>(memdup(buf, size));
  if (size > 0 && copy == nullptr) {
    log_info("block copy malloc error");
    end_process_abort("no memory to copy a block for resending");
  }
  g_block_threads++;
  std::thread(send_block_to_queue_done_free, socket, block_id, offset, copy, size).detach();
  wake_sender_for_blocks();
  return 0;
}

int send_shared_block_in_new_thread(uv_msg_t* socket, int block_id, uint64_t offset,
                                    std::shared_ptr<const char> bytes, int size) {
  g_block_threads++;
  std::thread(send_shared_block_and_release, socket, block_id, offset, std::move(bytes), size)
      .detach();
  wake_sender_for_blocks();
  return 0;
}

void send_data_to_network_from_queue(uv_async_t*) {
  // The pool changes only on this (loop) thread, so a non-empty pool seen
  // here stays non-empty while the queue is drained below.
  bool no_stream;
  {
    std::lock_guard<std::mutex> guard(sockets_rw_lock);
    no_stream = sockets.empty();
  }
  if (no_stream) {
    // Kept queued, in order, until on_connect wakes this sender again.
    if (get_waitlist_size() > 0) log_info("no socket return");
    return;
  }
  char* buf = nullptr;
  int size = 0;
  while (pop_data_from_waitlist(&buf, &size) == 0) {
    if (buf != nullptr && size > 0) {
      std::lock_guard<std::mutex> guard(sockets_rw_lock);
      uv_msg_t* stream = sockets[static_cast<size_t>(rand()) % sockets.size()];
      // The write takes the queued buffer over (freed after the write, or at
      // once when refused): one copy of up to 8 MiB less per message.
      send_message(stream, buf, size, free, on_msg_sent, nullptr);
    } else {
      free(buf);  // an entry whose message could not be built
    }
    buf = nullptr;
    size = 0;
  }
  refresh_pending_size();
}
