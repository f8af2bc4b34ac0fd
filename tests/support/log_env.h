// The agent's log for a whole test binary: opened before the first test in a
// temporary directory removed after the last. A "threadsafe" death-test child
// logs into its parent's file, so the parent can read what the child logged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/support/slog.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = new TempDir("bf_test_log", "BF_TEST_LOG_DIR");
    ASSERT_FALSE(dir_->path().empty());
    ASSERT_EQ(1, init_logger(dir_->path().c_str(), 2));
  }
  // Runs in the parent only: a death-test child never gets this far.
  void TearDown() override {
    delete dir_;
    dir_ = nullptr;
  }
  static const std::string& dir() { return dir_->path(); }

 private:
  // Deleted in TearDown only: a fork-style death-test child that ends with
  // exit() runs static destructors, and must not remove its parent's log.
  static inline TempDir* dir_ = nullptr;
};

inline ::testing::Environment* const g_log_environment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Every line logged so far, by this process and its death-test children. The
// files are read in date order, so a day's change between them keeps marks valid.
inline std::string log_text() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(LogEnvironment::dir()))
    if (e.path().extension() == ".log") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string& f : files) text += read_file(f);
  return text;
}

// A position in the log; log_since(mark) is what was logged after it.
inline size_t log_mark() { return log_text().size(); }
inline std::string log_since(size_t mark) {
  std::string text = log_text();
  return mark < text.size() ? text.substr(mark) : std::string();
}
