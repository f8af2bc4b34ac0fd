// Ledger writes the run cannot do without (a block's row, its
// acknowledgement, the clean-up at start): tried a few times, a short pause
// apart, because another process (a one-shot command, a backup of data.db)
// may hold the file longer than the busy timeout. Any thread that may block.
#pragma once

#include <functional>
#include <string>

constexpr int kLedgerAttempts = 5;    // tries before the caller gives up
constexpr int kLedgerRetryMs = 200;   // pause between tries

// Runs `op` until it returns 0, at most kLedgerAttempts times, logging
// "ledger <failure> (attempt i of n)" after each failure. 0, or -1 when every
// attempt failed.
int retry_ledger(const std::string& failure, const std::function<int()>& op);
