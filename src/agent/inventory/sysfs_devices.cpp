#include "agent/inventory/sysfs_devices.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "agent/support/text.h"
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

// The "dev" attribute of every entry of a btrfs devices/ directory.
std::vector<std::string> member_numbers(const std::string& devices_dir) {
  std::vector<std::string> numbers;
  DIR* dir = opendir(devices_dir.c_str());
  if (dir == nullptr) return numbers;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string text;
    if (read_whole_file((devices_dir + "/" + e->d_name + "/dev").c_str(), &text) == 0)
      numbers.push_back(trim_end(text));
  }
  closedir(dir);
  return numbers;
}

// Real stacks are a few levels deep (LVM on dm-crypt on md on a partition);
// a deeper one is a broken tree, not followed further. Loops end at the
// first directory seen twice.
constexpr int kMaxStackDepth = 16;

std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

std::vector<std::string> entries_of(DIR* dir) {
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  return names;
}

class StackWalk {
 public:
  explicit StackWalk(device_stack_t* out) : out_(out) {}

  // `node` is a device's sysfs directory (or a link to it).
  void visit(const std::string& node, int depth) {
    std::string dir = resolved(node);
    if (dir.empty() || depth > kMaxStackDepth) {
      out_->complete = false;
      return;
    }
    // A partition lies wholly on its disk: what the disk is built on, it is.
    if (file_exists((dir + "/partition").c_str())) dir = parent_of(dir);
    if (!seen_.insert(dir).second) return;
    out_->devices.push_back(last_component(dir));
    DIR* slaves = opendir((dir + "/slaves").c_str());
    if (slaves == nullptr) {
      out_->complete = false;
      return;
    }
    std::vector<std::string> below = entries_of(slaves);
    closedir(slaves);
    for (const std::string& name : below) visit(dir + "/slaves/" + name, depth + 1);
  }

 private:
  device_stack_t* out_;
  std::set<std::string> seen_;  // resolved directories already visited
};

}  // namespace

device_stack_t devices_beneath(const char* sys_root, const std::string& majmin) {
  device_stack_t stack;
  StackWalk(&stack).visit(std::string(sys_root) + "/dev/block/" + majmin, 0);
  return stack;
}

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

std::vector<std::string> btrfs_member_numbers(const char* sys_root, const std::string& majmin) {
  std::string root = std::string(sys_root) + "/fs/btrfs";
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> found;
  for (const std::string& uuid : entries_of(dir)) {
    std::vector<std::string> members = member_numbers(root + "/" + uuid + "/devices");
    for (const std::string& m : members) {
      if (m == majmin) found = members;
    }
  }
  closedir(dir);
  return found;
}
