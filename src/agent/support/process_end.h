// The one place the agent's process ends. Every end names its reason, which
// is logged ("process ends with status N: REASON"; the log writer flushes
// every line, so it is on disk before the end) after whatever the caller
// printed itself. ARCHITECTURE.md lists every condition that ends the process
// and its status. Any thread, as each function says.
#pragma once

// Orderly end: logs the reason, flushes standard output and error and runs
// the exit handlers (exit()). For the main thread before other threads
// exist, and for the loop thread once the worker has returned.
[[noreturn]] void end_process(int status, const char* reason);

// Immediate end from any thread while other threads still run: logs the
// reason, flushes standard output and error, then _exit(), so no exit
// handler or static destructor runs under the other threads' feet.
[[noreturn]] void end_process_now(int status, const char* reason);

// Memory exhausted or an impossible state met: logs the reason, then abort()
// (SIGABRT, a core dump where the system keeps one).
[[noreturn]] void end_process_abort(const char* reason);
