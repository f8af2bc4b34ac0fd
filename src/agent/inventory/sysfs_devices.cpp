#include "agent/inventory/sysfs_devices.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

#include "util/files.h"

namespace {

std::string last_component(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The "dev" attribute of every entry of a btrfs devices/ directory.
std::vector<std::string> member_numbers(const std::string& devices_dir) {
  std::vector<std::string> numbers;
  DIR* dir = opendir(devices_dir.c_str());
  if (dir == nullptr) return numbers;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string text;
    if (read_whole_file((devices_dir + "/" + e->d_name + "/dev").c_str(), &text) == 0)
      numbers.push_back(trimmed(text));
  }
  closedir(dir);
  return numbers;
}

}  // namespace

int block_device_by_number(const char* sys_root, const std::string& majmin, block_device_t* out) {
  std::string link = std::string(sys_root) + "/dev/block/" + majmin;
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = '\0';
  std::string path = target;
  out->name = last_component(path);
  out->partition = file_exists((link + "/partition").c_str());
  out->disk = out->partition ? last_component(parent_of(path)) : out->name;
  return out->name.empty() || out->disk.empty() ? -1 : 0;
}

int btrfs_device_count(const char* sys_root, const std::string& majmin) {
  std::string root = std::string(sys_root) + "/fs/btrfs";
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::vector<std::string> members = member_numbers(root + "/" + e->d_name + "/devices");
    for (const std::string& m : members) {
      if (m == majmin) count = static_cast<int>(members.size());
    }
  }
  closedir(dir);
  return count;
}
