// The one place the agent's process ends. Callers log why first (the log
// writer flushes every line, so the reason is on disk before the end);
// ARCHITECTURE.md lists every condition that ends the process and its status.
#pragma once

// Orderly end: flushes standard output and error and runs the exit handlers
// (exit()). For the main thread before other threads exist, and for the loop
// thread once the worker has returned.
[[noreturn]] void end_process(int status);

// Immediate end from any thread while other threads still run: flushes
// standard output and error, then _exit(), so no exit handler or static
// destructor runs under the other threads' feet.
[[noreturn]] void end_process_now(int status);

// Memory exhausted or an impossible state met: abort() (SIGABRT, a core dump
// where the system keeps one).
[[noreturn]] void end_process_abort();
