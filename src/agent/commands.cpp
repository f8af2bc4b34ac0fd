/*
 * Bodies of the one-shot commands: each prints its answer on standard output and returns the exit
 * status, and each failure is reported both to the log and on standard error. manifest_func opens
 * one ledger read and collects the unacknowledged rows first. It then streams the header, one line
 * per disk, and one line per newest acknowledged row that still fits a current disk. forget_func
 * reads a repair list from a file or standard input, parses it into positions and deletes the
 * ledger rows at them.
 */
#include "agent/commands.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <vector>

#include "agent/inventory/disk_list.h"
#include "agent/manifest.h"
#include "agent/ledger/queries.h"
#include "agent/snapshot/module_install.h"
#include "agent/support/slog.h"
#include "util/files.h"

int check_func() { return check_install_env(); }

// Any nonzero result of snap_assert_or_install becomes 1.
int env_check_func() { return snap_assert_or_install() == 0 ? 0 : 1; }

int begin_session_func() { return 0; }

int end_session_func() {
  // A ledger without a table (no transfer ran yet) holds no rows: done.
  int has_table = ledger_has_table();
  // Only 0 (no table) and 1 (table present, then emptied) count as success; any other result of
  // ledger_has_table, or a failed delete, falls through to the failure path.
  if (has_table == 0 || (has_table == 1 && delete_all_rows() == 0)) {
    log_info("end session done\n");
    return 0;
  }
  // Saying "done" here would let the caller start a new session on old rows.
  log_error("end session failed: the ledger rows could not be deleted");
  fprintf(stderr, "blockferry: end_session failed: the ledger rows could not be deleted\n");
  return 1;
}

int query_func() {
  // The caller expects a fixed 0 here; the sum is only logged as computed.
  get_sent_block_size();
  log_info("get_sent_block_size done");
  printf("%lld\n", 0LL);
  return 0;
}

int sentbytes_func() {
  // The cast matches %lld whatever type get_sent_block_size returns, including its -1.
  printf("%lld\n", static_cast<long long>(get_sent_block_size()));
  return 0;
}

int query_disk_func() {
  for (int gib : get_disk_sizes()) printf("%d\n", gib);
  return 0;
}

namespace {

int manifest_unreadable() {
  // A cut manifest must not pass for a whole one: the status says so.
  log_error("manifest: the ledger cannot be read");
  fprintf(stderr, "blockferry: manifest: the ledger (data.db) cannot be read\n");
  return 1;
}

}  // namespace

int manifest_func() {
  // One state of the ledger for both queries, even while a transfer runs.
  if (ledger_read_begin() != 0) return manifest_unreadable();
  // The destructor ends the read on every return after a successful begin, including the
  // manifest_unreadable returns below.
  struct read_end_t {
    ~read_end_t() { ledger_read_end(); }
  } read_end;
  std::vector<ledger_row_t> waiting;
  if (unacknowledged_rows(&waiting) != 0) return manifest_unreadable();
  // For each acknowledged row, unconfirmed.overwrite answers whether one of these waiting rows
  // affects it; a true answer marks its block not verifiable.
  const unconfirmed_rows_t unconfirmed(std::move(waiting));
  fputs(manifest_header_line().c_str(), stdout);
  for (const disk_info_t* d : g_disks) fputs(manifest_disk_line(d).c_str(), stdout);
  size_t blocks = 0, stale = 0, unverifiable = 0;
  int rc = for_each_newest_acked_row([&](const ledger_row_t& r) {
    if (!row_on_current_disks(g_disks, r)) {
      stale++;
      return;
    }
    bool verifiable = !unconfirmed.overwrite(r);
    unverifiable += !verifiable;
    fputs(manifest_block_line(r, verifiable).c_str(), stdout);
    blocks++;
  });
  // By now the header and some lines may already be on standard output; only the status 1 tells
  // the reader the manifest is cut.
  if (rc != 0) return manifest_unreadable();
  if (stale > 0)
    log_info("manifest: %zu ledger row(s) left out: their disk is gone or ends before them", stale);
  if (unverifiable > 0)
    log_info("manifest: %zu block(s) marked not verifiable: a newer row never acknowledged "
             "overlaps them", unverifiable);
  log_info("manifest written: %zu disk(s), %zu block(s)", g_disks.size(), blocks);
  return 0;
}

namespace {

int refuse_forget(const std::string& why) {
  log_error("forget: %s; nothing forgotten", why.c_str());
  fprintf(stderr, "blockferry: forget: %s; nothing forgotten\n", why.c_str());
  return 1;
}

}  // namespace

int forget_func(int argc, char** argv) {
  if (argc < 3) return refuse_forget("usage: blockferry forget FILE|-");
  std::string text;
  const char* path = argv[2];
  // The word "-" selects standard input; any other word is a file path.
  int rc = strcmp(path, "-") == 0 ? read_fd_to_end(STDIN_FILENO, &text)
                                   : read_whole_file(path, &text);
  // The read helpers report a negated errno, so -rc gives strerror its positive code.
  if (rc != 0) return refuse_forget(std::string("cannot read ") + path + ": " + strerror(-rc));
  std::vector<block_position_t> positions;
  std::string error;
  if (parse_repair_list(text, &positions, &error) != 0) return refuse_forget(error);
  int64_t deleted = 0;
  if (forget_positions(positions, &deleted) != 0) return refuse_forget("the ledger cannot be changed");
  printf("forgot %lld ledger row(s) at %zu position(s)\n", static_cast<long long>(deleted),
         positions.size());
  log_info("forget: %lld ledger row(s) at %zu position(s); the next run sends them again",
           static_cast<long long>(deleted), positions.size());
  return 0;
}

int query_disk_total_bytes_func() {
  int64_t total = 0;
  // The cast comes before the multiply: 2 GiB as an int product would be 2147483648, past INT_MAX.
  // Sizes are whole GiB, so a 1.5 GiB disk adds 1073741824.
  for (int gib : get_disk_sizes()) total += static_cast<int64_t>(gib) * kGiB;
  printf("%lld\n", static_cast<long long>(total));
  return 0;
}
