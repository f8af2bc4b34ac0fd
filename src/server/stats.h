// Running totals of the server and the log lines that report them: one
// key=value line every N blocks and a summary at exit. Loop thread only.
#pragma once

#include <stdint.h>

#include "server/server_state.h"

// Counts one applied block of agent `a`; logs the totals line every
// stats_every_blocks.
void stats_block_applied(server_t* srv, const agent_t* a, int length, bool zero);

// Counts one acknowledgement sent to agent `a` (null: no agent).
void stats_ack_sent(server_t* srv, const agent_t* a);

// A sync covering everything agent `a` had written succeeded now.
void stats_agent_synced(server_t* srv, const agent_t* a);

// Logs "summary ..." with the totals since start.
void stats_log_summary(server_t* srv);
