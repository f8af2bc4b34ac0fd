// A sysfs tree in a test's directory, as the inventory reads it: the
// /sys/dev/block links (relative, like the kernel's), each device's directory
// with its "dev" number, "partition" files, and slaves/ links of stacked
// devices. Built from "MAJ:MIN ../../block/DISK[/PART]" lines, the form
// tests/fixtures/discovery/capture.sh records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/test_files.h"

class FakeSysfs {
 public:
  explicit FakeSysfs(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ + "/dev/block");
  }
  const std::string& root() const { return root_; }

  // One line per device; a target whose parent is not block/ is a partition.
  void add_links(const std::string& lines) {
    std::istringstream in(lines);
    std::string majmin, target;
    while (in >> majmin >> target) add(majmin, target);
  }

  void add(const std::string& majmin, const std::string& target) {
    std::string dir = root_ + "/dev/block/" + target;
    std::filesystem::create_directories(dir);
    write_file(dir + "/dev", majmin + "\n");
    std::string parent = target.substr(0, target.find_last_of('/'));
    bool partition = parent.substr(parent.find_last_of('/') + 1) != "block";
    if (partition) {
      write_file(dir + "/partition", "1\n");
    } else {
      std::filesystem::create_directories(dir + "/slaves");
    }
    ASSERT_EQ(0, symlink(target.c_str(), (root_ + "/dev/block/" + majmin).c_str())) << majmin;
  }

  // `holder` (a /sys/block entry) is built on `member` ("sdx" or "sdx/sdx2").
  void add_slave(const std::string& holder, const std::string& member) {
    std::string name = member.substr(member.find_last_of('/') + 1);
    std::string link = root_ + "/block/" + holder + "/slaves/" + name;
    ASSERT_EQ(0, symlink(("../../" + member).c_str(), link.c_str())) << link;
  }

 private:
  std::string root_;
};
