// The life of one connection record once it exists: receive buffers under
// the memory budget, reading switched on and off to match the limits,
// draining, closing with a logged reason, and freeing the record when nothing
// refers to it any more. It reports upward only through callbacks: frames go
// to the record's `on_message`, a freed record to the server's
// `on_conn_released`. Loop thread only.
#pragma once

#include <string>

#include "server/server_state.h"

// Closes at once (pending replies are dropped) and logs `reason`. Harmless
// when the connection is already closing.
void conn_close(conn_t* c, const std::string& reason);

// Stops reading; once running jobs and replies are done the connection is
// shut down and closed with `reason`.
void conn_drain(conn_t* c, const std::string& reason);

// Starts or stops reading to match the connection's limits; also moves a
// draining connection on when it has nothing left. Call after any change.
void conn_update(conn_t* c);

// Call when a job, reply write or timer of `c` has ended and its counter was
// lowered: frees a closed record nothing refers to any more (`c` is then
// gone), or else updates reading as conn_update does.
void conn_settle(conn_t* c);

// Stops reading `c` until its next buffer fits the memory budget and its
// address's share again (conns_resume_paused). For a refused buffer.
void conn_wait_for_memory(conn_t* c);

// Charges `bytes` (negative: gives back) to the budget and to the share of
// the connection's address: job and reply records, blocks owed a reply.
void conn_charge(conn_t* c, int64_t bytes);

// For the periodic check at `now_ms`: true once replies of `c` have waited
// `limit_ms` without one of them being written (its peer does not read what
// it is owed). Any written reply starts the wait anew; no waiting reply ends it.
bool conn_replies_stuck(conn_t* c, uint64_t now_ms, uint64_t limit_ms);

// Resumes connections waiting for memory whose next buffer fits again.
void conns_resume_paused(server_t* srv);
