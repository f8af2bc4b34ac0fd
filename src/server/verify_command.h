// `blockferry-server verify`: reads an agent's manifest (a file or standard
// input) and its journal, checks its images (verify.h), prints one line per
// disk, the failed blocks and a total, writes the repair list and returns
// the exit status. Main thread; the server is not involved.
#pragma once

#include <stdio.h>

// Exit statuses.
constexpr int kVerifyMatches = 0;     // no block missing or mismatched, every size right
constexpr int kVerifyDiffers = 1;     // something does not match
constexpr int kVerifyUsage = 2;       // bad command line
constexpr int kVerifyUnreadable = 3;  // manifest, journal or an image unreadable; OUT not written

// Failed blocks printed per disk; the repair list has them all.
constexpr int kVerifyListedFailures = 20;

// Runs the command; argv[0] is "verify". The report goes to `out`, errors to
// `err`. Returns one of the statuses above.
int verify_main(int argc, char** argv, FILE* out, FILE* err);
