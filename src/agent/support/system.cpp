#include "agent/support/system.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

int get_exe_path(char* out) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return -1;
  if (n > 4095) {
    errno = ENAMETOOLONG;  // the link text may have been cut
    return -1;
  }
  buf[n] = '\0';
  char* slash = strrchr(buf, '/');
  if (slash) slash[1] = '\0';
  memcpy(out, buf, strlen(buf) + 1);
  return 0;
}

void wf_sleep(int seconds) {
  // 32-bit arithmetic as callers expect; they pass 1 to 10.
  usleep(static_cast<useconds_t>(static_cast<int>(seconds * 1000000)));
}
