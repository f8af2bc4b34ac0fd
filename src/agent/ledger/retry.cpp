/*
 * Retries a ledger operation until it returns 0, logging every failed attempt.
 */
#include "agent/ledger/retry.h"

#include <uv.h>

#include "agent/support/slog.h"

int retry_ledger(const std::string& failure, const std::function<int()>& op) {
  for (int attempt = 1; attempt <= kLedgerAttempts; attempt++) {
    if (op() == 0) return 0;
    log_error("ledger %s (attempt %d of %d)", failure.c_str(), attempt, kLedgerAttempts);
    // No pause after the last failure, so the caller gets -1 at once.
    if (attempt < kLedgerAttempts) uv_sleep(kLedgerRetryMs);
  }
  return -1;
}
