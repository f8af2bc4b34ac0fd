#include "agent/support/process_end.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void end_process(int status) {
  fflush(stdout);
  fflush(stderr);
  exit(status);
}

void end_process_now(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

void end_process_abort() {
  fflush(stdout);
  abort();
}
