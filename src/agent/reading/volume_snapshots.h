// One snapshot per mounted volume for as long as its pieces are being read:
// a linear logical volume may have pieces on several disks, and every piece
// must come from the same point in time. Worker thread only (the planner).
#pragma once

#include <string>

#include "agent/inventory/disks.h"

// Longest wait for a snapshot device to appear, in seconds.
constexpr int kSnapDeviceWaitSeconds = 60;

// The snapshot device to read `piece` from: made (and waited for) at the
// volume's first piece, shared by the rest. "" when the snapshot could not be
// made or never appeared: the piece is then recorded as not replicated
// (run_failures.h), as every later piece of the volume will be.
std::string snapshot_for_piece(const volume_info_t* piece);

// The piece has been read. The snapshot is torn down after the volume's last
// piece that will be read (pieces on disks left out as offline do not count).
void piece_done(const volume_info_t* piece);
