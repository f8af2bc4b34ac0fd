// A temporary directory under /tmp, removed with its contents by its owner.
// Death tests in the "threadsafe" style re-run the test in a fresh process;
// the second constructor lets such a child share its parent's directory.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

class TempDir {
 public:
  // A new directory "/tmp/<prefix>.XXXXXX"; path() is "" when mkdtemp failed.
  explicit TempDir(const char* prefix = "bf-test") { make(prefix); }

  // For state a death-test child must share with its parent (a ledger, a
  // log): a child re-executed by the "threadsafe" style adopts the directory
  // its parent named in `env_var` and never removes it; any other process
  // makes a new one and names it there for its children.
  TempDir(const char* prefix, const char* env_var) {
    const char* inherited = getenv(env_var);
    if (inherited != nullptr && in_death_test_child()) {
      path_ = inherited;
      owned_ = false;
      return;
    }
    make(prefix);
    env_var_ = env_var;
    if (!path_.empty()) setenv(env_var, path_.c_str(), 1);
  }

  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  bool owned() const { return owned_; }

  // Removes the directory now when this object made it; later calls do nothing.
  // KEEP=1 in the environment leaves it (images, logs) for a look.
  void remove() {
    if (!owned_ || path_.empty()) return;
    if (getenv("KEEP") != nullptr) {
      fprintf(stderr, "KEEP: left %s\n", path_.c_str());
      owned_ = false;
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "could not remove " << path_ << ": " << ec.message();
    child_made().erase(path_);
    if (!env_var_.empty()) unsetenv(env_var_.c_str());
    owned_ = false;
  }

  static bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

 private:
  void make(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return;
    path_ = tmpl;
    owned_ = true;
    // A death-test child ends with exit(), which runs no destructor of the
    // test's objects: what it made is removed by an exit handler instead.
    if (in_death_test_child()) {
      child_made().insert(path_);  // constructed before the handler is registered: outlives it
      static const bool registered = (atexit(remove_child_made), true);
      (void)registered;
    }
  }

  static std::set<std::string>& child_made() {
    static std::set<std::string> dirs;  // made in this death-test child, not yet removed
    return dirs;
  }
  static void remove_child_made() {
    std::error_code ec;
    for (const std::string& d : child_made()) std::filesystem::remove_all(d, ec);
    child_made().clear();
  }

  std::string path_;
  std::string env_var_;  // names path_ for death-test children while this object owns it
  bool owned_ = false;
};
