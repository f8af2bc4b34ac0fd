// `blockferry-server status`: one line per agent directory under DIR, from
// the files the server keeps (images, journal, state file, run marker), so
// it answers whether a server runs or not. Main thread; never writes under
// DIR beyond what opening as the server does (private_files.h).
#pragma once

#include <stdio.h>

// Exit statuses, as verify's.
constexpr int kStatusPrinted = 0;
constexpr int kStatusUsage = 2;       // bad command line
constexpr int kStatusUnreadable = 3;  // DIR cannot be opened or listed, or is unsafe

// Runs the command; argv[0] is "status". The table goes to `out`, errors to
// `err`. Returns one of the statuses above.
int status_main(int argc, char** argv, FILE* out, FILE* err);
