// Process-wide state of a transfer run. Written by the entry on the main
// thread before the loop and the worker start and read afterwards without
// locks, except the three flags that cross threads (atomics). Plain data:
// every layer may read it; it calls nothing.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <atomic>

extern uv_loop_t* loop;                    // the default loop; every handle lives on it
extern const char* remote_server_ip;       // argv[1] as typed
extern const char* remote_ip;              // ledger REMOTE_ID of this server (same text)
extern struct sockaddr_in dest4;           // server address when IPv4 (port 3389)
extern struct sockaddr_in6 dest6;          // server address when IPv6 (port 3389)
extern const struct sockaddr* dest_ptr;    // points at dest4 or dest6
extern int incremental_mode;               // 1 when started with the word "incremental"
extern std::atomic<bool> all_done;         // set by the worker, read by the supervisor tick
extern std::atomic<bool> server_incremental_data_fsync;  // set by replies, read by the worker
// Set by the worker as the planner's very last step, after all_done: the
// supervisor ends the process only then, so no exit handler runs while the
// worker still logs. Read by the loop thread.
extern std::atomic<bool> planner_returned;

