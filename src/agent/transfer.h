// Transfer mode after the command line: ledger set-up, ten connections, the
// planner on the worker pool, the supervisor timer and the loop. Main thread.
#pragma once

#include <uv.h>

// Runs start-up steps after parse_args; returns the loop's result.
int start_transfer();

// SIGINT watcher callback: reports the signal and ends the process at once
// with status 0.
void signal_handler(uv_signal_t* handle, int signum);

// After-work callback of the planner's request; `req` was allocated with new.
void after_stub(uv_work_t* req, int status);
