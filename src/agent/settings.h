// The agent's on/off settings and the reader of the settings file
// (user.json beside the executable). readStrJson runs once at start-up on the
// main thread, before any other thread exists; afterwards every thread reads
// the flags without a lock.
#pragma once

extern bool tail_send_enabled;     // also send the part of a disk after its last volume (default true)
extern bool skip_offline_enabled;  // leave out disks marked offline (default false)
extern bool allow_skip_snap;       // read volumes directly, never through a snapshot (default false)
extern bool allow_live_volumes;    // a volume that cannot be snapshotted, read live, does not fail the run (default false)

// Sets the flags from the JSON object in `path`: only members holding a
// JSON boolean count. A missing or unreadable file, a parse error or a
// non-object value leaves every flag as it was; nothing is printed or logged.
void readStrJson(const char* path);
