// Another connection holding data.db's write lock, as a second process (a
// one-shot command, a copy of the ledger being taken) would: "BEGIN
// IMMEDIATE" (or EXCLUSIVE) until release() or the end of the scope.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

class LedgerLock {
 public:
  explicit LedgerLock(const std::string& db_path, const char* begin = "BEGIN IMMEDIATE") {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db_));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, begin, nullptr, nullptr, nullptr)) << db_path;
  }
  ~LedgerLock() { release(); }
  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;

  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};
