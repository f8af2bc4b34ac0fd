// Shared fixture of the transfer tests: a fresh ledger with its schema (shared
// with death-test children), this run's server address, an empty wait list and
// an empty unacknowledged-block manager; everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/run_state.h"
#include "agent/tracking/unacked_blocks.h"
#include "agent/ledger/queries.h"
#include "agent/network/outgoing_queue.h"
#include "agent/tracking/run_failures.h"
#include "agent/ledger/store.h"
#include "agent/network/waitlist.h"
#include "support/ledger_fixture.h"

class TransferFixture : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    if (HasFatalFailure()) return;
    create_database_if_not_exist();  // a death-test child finds its parent's schema
    remote_ip = "10.9.8.7";
    remote_server_ip = remote_ip;
    clear_failed_ranges();
  }

  void TearDown() override {
    // Block threads may still be appending: wait for them to finish.
    for (int i = 0; i < 2000 && block_threads_in_flight() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0, block_threads_in_flight());
    drain_waitlist();
    release_held_blocks();
    clear_failed_ranges();
    LedgerFixture::TearDown();
  }

  // Waits up to `ms` until the wait list holds `n` entries; returns its size.
  static size_t wait_for_waitlist_size(size_t n, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (get_waitlist_size() == n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return get_waitlist_size();
  }

  // Frees every block the unacknowledged-block manager holds and forgets them.
  static void release_held_blocks() {
    for (auto& entry : unacker->blockchain) free_block(entry.second);
    unacker->blockchain.clear();
    unacker->last_send_time.clear();
  }

  static size_t drain_waitlist() {
    size_t n = 0;
    char* buf = nullptr;
    int size = 0;
    while (pop_data_from_waitlist(&buf, &size) == 0) {
      free(buf);
      n++;
    }
    return n;
  }

  int insert_row(int devno, int64_t offset, int size, const char* hash = "1") {
    int id = -1;
    EXPECT_EQ(0, insert_block_row(devno, offset, size, hash, &id));
    return id;
  }
};
