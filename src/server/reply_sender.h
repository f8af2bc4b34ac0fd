// Replies from server to agent: acknowledgements, binlog reports and the
// confirmation that incremental data is durable, each one framed tpl image
// (docs/protocol.md, "Reply image" and "Binlog report"). Fault injection for
// acknowledgements (drop, delay) lives here. A failed write closes the
// connection through conn_lifecycle. Loop thread only.
#pragma once

#include <stdint.h>

#include "server/server_state.h"

// Sends one reply on `c`. Returns 0, or -1 when the connection is closing or
// the write was refused (the connection is then closed).
int conn_send_reply(conn_t* c, int32_t type, int32_t devno, int64_t offset, int32_t size);

// Acknowledges one applied block, subject to the ack faults.
void conn_acknowledge(conn_t* c, int devno, int64_t offset, int length);

// The periodic binlog report: to every agent that has a connection open, one
// reply on the first of its connections that can still carry it.
void send_binlog_reports(server_t* srv);

// Drops the acknowledgements `c` holds back (--fault-ack-delay-ms) unsent:
// for a stop that must not wait.
void conn_cancel_delayed_acks(conn_t* c);
