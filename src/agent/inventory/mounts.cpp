// Read-only test of a mount point against the kernel's mount table.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>

#include "agent/inventory/mounts.h"
#include "agent/support/slog.h"
#include "agent/support/text.h"
#include "util/files.h"

namespace {

bool options_say_rw(const std::string& options) {
  std::stringstream in(options);
  std::string option;
  while (std::getline(in, option, ',')) {
    if (option == "rw") return true;
  }
  return false;
}

}  // namespace

bool mounts_text_has_rw(const std::string& mounts, const char* path) {
  std::stringstream lines(mounts);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string device, mountpoint, fstype, options, freq, passno;
    if (!(fields >> device >> mountpoint >> fstype >> options >> freq >> passno)) continue;
    if (decode_escapes(mountpoint) != path) continue;
    if (options_say_rw(options)) return true;
  }
  return false;
}

bool check_is_ro_mount(const char* path, const char* mounts_file) {
  std::string text;
  // The mount table can be far longer than one page: read to its end.
  int err = read_whole_file(mounts_file, &text);
  if (err != 0) {
    // Unknown counts as read-only: the flag only informs the listing.
    errno = -err;
    perror("open mounts error");
    log_error("cannot read %s: %s", mounts_file, strerror(-err));
    return true;
  }
  return !mounts_text_has_rw(text, path);
}
