// A fresh ledger for each test: "<dir_>data.db" opened in g_db inside a
// temporary directory, remote_ip set to kServer; closed and removed after.
// A "threadsafe" death-test child opens its parent's ledger file.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "agent/ledger/queries.h"
#include "agent/ledger/store.h"
#include "agent/run_state.h"
#include "support/temp_dir.h"

class LedgerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kServer = "10.0.0.5";

  void SetUp() override {
    ASSERT_FALSE(dir_holder_.path().empty());
    dir_ = dir_holder_.path() + "/";
    ASSERT_EQ(0, ensure_database(dir_.c_str()));
    remote_ip = kServer;
  }
  void TearDown() override {
    close_database();
    remote_ip = nullptr;
  }

  void create_schema() { ASSERT_EQ(0, create_database_if_not_exist()); }

  // Text result of a one-value query on g_db ("" for none or NULL).
  std::string scalar(const std::string& sql) {
    std::string out;
    auto cb = [](void* ctx, int, char** values, char**) -> int {
      *static_cast<std::string*>(ctx) = values[0] ? values[0] : "";
      return 0;
    };
    EXPECT_EQ(0, sql_select(sql.c_str(), cb, &out)) << sql;
    return out;
  }

  // Inserts a row for remote_ip; its ID, or -7 when the insert failed.
  int insert(int devno, int64_t offset, int size, const char* hash) {
    int id = -7;
    EXPECT_EQ(0, insert_block_row(devno, offset, size, hash, &id));
    return id;
  }

  TempDir dir_holder_{"bf_ledger", "BF_LEDGER_TEST_DIR"};
  std::string dir_;  // the ledger's directory, ending in "/"
};
