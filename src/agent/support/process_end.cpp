/*
 * Ends the process after logging a reason: end_process runs exit handlers, end_process_now skips
 * them with _exit, and end_process_abort raises SIGABRT.
 */
#include "agent/support/process_end.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent/support/slog.h"

void end_process(int status, const char* reason) {
  log_info("process ends with status %d: %s", status, reason);
  fflush(stdout);
  fflush(stderr);
  exit(status);
}

void end_process_now(int status, const char* reason) {
  log_info("process ends with status %d: %s", status, reason);
  fflush(stdout);
  fflush(stderr);
  // _exit does not flush stdio, hence the explicit flushes above.
  _exit(status);
}

void end_process_abort(const char* reason) {
  log_error("process aborts: %s", reason);
  fflush(stdout);
  abort();
}
