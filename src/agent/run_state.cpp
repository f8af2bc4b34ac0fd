#include "agent/run_state.h"

uv_loop_t* loop = nullptr;                     // main thread, before the loop runs
const char* remote_server_ip = nullptr;        // main thread, before the loop runs
const char* remote_ip = nullptr;               // main thread, before the loop runs
struct sockaddr_in dest4;                      // main thread, before the loop runs
struct sockaddr_in6 dest6;                     // main thread, before the loop runs
const struct sockaddr* dest_ptr = nullptr;     // main thread, before the loop runs
int incremental_mode = 0;                      // main thread, before the loop runs
std::atomic<bool> all_done{false};             // worker thread
std::atomic<bool> server_incremental_data_fsync{false};  // loop thread
std::atomic<bool> planner_returned{false};     // worker thread, once
