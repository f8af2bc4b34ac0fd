// Read-only test of a file system against the kernel's table of mounts.
#include "agent/inventory/mounts.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>
#include <vector>

#include "agent/support/slog.h"
#include "agent/support/text.h"
#include "util/files.h"

namespace {

bool has_option(const std::string& options, const char* wanted) {
  std::stringstream in(options);
  std::string option;
  while (std::getline(in, option, ',')) {
    if (option == wanted) return true;
  }
  return false;
}

struct mount_line_t {
  std::string majmin;
  std::string source;         // the mounted device's path, escapes decoded ("/dev/sdx5")
  std::string mount_options;  // this mount's own ("ro" when bound read-only)
  std::string super_options;  // the file system's, shared by all its mounts
};

// Fields: id parent MAJ:MIN root mountpoint options [optional...] - fstype source super.
bool parse_mount_line(const std::string& line, mount_line_t* m) {
  std::istringstream in(line);
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") dash++;
  if (f.size() < 6 || dash + 3 >= f.size()) return false;
  m->majmin = f[2];
  m->source = decode_escapes(f[dash + 2]);
  m->mount_options = f[5];
  m->super_options = f[dash + 3];
  return true;
}

bool mounts_device(const mount_line_t& m, const std::string& majmin,
                   device_number_fn device_number_of) {
  if (m.majmin == majmin) return true;
  // Only a path can name a device node ("tmpfs", "server:/export" cannot).
  return m.source[0] == '/' && device_number_of(m.source) == majmin;
}

}  // namespace

std::string block_device_number(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

bool mountinfo_read_only_everywhere(const std::string& mountinfo, const std::string& majmin,
                                    device_number_fn device_number_of) {
  std::stringstream lines(mountinfo);
  std::string line;
  bool listed = false;
  while (std::getline(lines, line)) {
    mount_line_t m;
    if (!parse_mount_line(line, &m) || !mounts_device(m, majmin, device_number_of)) continue;
    if (has_option(m.super_options, "ro")) return true;
    if (!has_option(m.mount_options, "ro")) return false;
    listed = true;
  }
  return listed;
}

bool read_only_everywhere(const std::string& majmin, const char* mountinfo_file) {
  std::string text;
  int err = read_whole_file(mountinfo_file, &text);
  if (err != 0) {
    log_error("cannot read %s: %s", mountinfo_file, strerror(-err));
    return false;
  }
  return mountinfo_read_only_everywhere(text, majmin);
}
