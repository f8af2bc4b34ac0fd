// The manifest: what the server must hold for this agent, written from the
// inventory and the ledger alone (no disk is read), one JSON object per line;
// and the repair list the server's verify writes back, naming the positions
// the agent must forget so its next run sends them again. Pure functions;
// the one-shot commands do the I/O. Format: README ("Proving a replica").
#pragma once

#include <string>
#include <vector>

#include "agent/inventory/disks.h"
#include "agent/ledger/queries.h"

constexpr int kManifestVersion = 1;

// The manifest's lines, each ending in "\n": one header line, then one
// "disk" line per disk, then one "block" line per ledger row.
std::string manifest_header_line();
// A disk without a medium or of unknown size says so ("offline":true; its
// size is then 0 or -1), so verify neither checks nor cuts its image.
std::string manifest_disk_line(const disk_info_t* disk);
// `verifiable` false adds "verifiable":false: the row's hash may no longer
// say what the server holds (see unconfirmed_rows_t).
std::string manifest_block_line(const ledger_row_t& row, bool verifiable = true);

// The ledger rows that are not acknowledged: sent and still waiting, or
// abandoned by a run that ended without their acknowledgements. Their bytes
// may have reached the server's image anyway, over older acknowledged rows.
class unconfirmed_rows_t {
 public:
  explicit unconfirmed_rows_t(std::vector<ledger_row_t> rows);

  // Whether a newer unconfirmed row of the same server and device overlaps
  // any byte of `acked`: the server may hold other bytes there than the
  // ones `acked` records.
  bool overwrite(const ledger_row_t& acked) const;

 private:
  std::vector<ledger_row_t> rows_;  // by server, device and offset
  int64_t longest_ = 0;             // bytes of the longest row
};

// Whether a ledger row still describes a byte range of a disk of `disks`:
// rows of a device number no disk has any more, or lying past the end of a
// disk that shrank, name nothing the server must hold.
bool row_on_current_disks(const std::vector<disk_info_t*>& disks, const ledger_row_t& row);

// The whole manifest text at once (tests, small ledgers); rows that are not
// on the current disks are left out, rows `unconfirmed` overwrites are marked.
std::string format_manifest(const std::vector<disk_info_t*>& disks,
                            const std::vector<ledger_row_t>& rows,
                            const unconfirmed_rows_t& unconfirmed = unconfirmed_rows_t({}));

// Positions of the "block" lines of a repair list (other line types and
// blank lines are skipped). 0, or -1 with "line N: why" in *error when a line
// is not JSON, or a block line lacks a valid devno, offset or length.
int parse_repair_list(const std::string& text, std::vector<block_position_t>* positions,
                      std::string* error);
