// send_message: one framed write with a request of its own, which copies or
// takes over the payload and releases everything once the write is done.
// Loop thread only, like every libuv stream call. Bytes on the wire:
// docs/protocol.md ("Frame").
#pragma once

#include <stdint.h>

#include "proto/uv_msg_framing.h"

typedef struct send_message_s send_message_t;

// Releases a payload after send_message's write.
typedef void (*uv_free_fn)(void* ptr);
typedef void (*send_message_cb)(send_message_t* req, int status);

struct send_message_s {
  union {
    uv_msg_send_t req;
    void* data;  // caller's user data
  };
  void* msg;
  uv_free_fn free_fn;  // releases msg after the write; null: the caller keeps it
  send_message_cb msg_send_cb;  // may be null
};

// As free_fn of send_message: copy the payload now, free the copy after the write.
#define SEND_MESSAGE_COPY ((uv_free_fn)(intptr_t)-1)

// Writes msg as one frame with a request of its own. free_fn: null (caller
// keeps msg), SEND_MESSAGE_COPY (copied now), or a function that takes over
// msg from the call on. Returns 0, UV_ENOMEM, or uv_msg_send's error. On any
// non-zero result no callback follows and everything the call took over or
// made (request, copy, msg with an owning free_fn) has been released.
int send_message(uv_msg_t* socket, char* msg, int size, uv_free_fn free_fn,
                 send_message_cb send_cb, void* user_data);
