// Small wrappers of system calls the agent needs in several places: where the
// executable lives, and whole-second sleeps. Any thread.
#pragma once

// Writes the executable's directory, with a trailing "/", into `out`
// (4096 bytes). Returns 0; -1 (errno set) leaves `out` untouched.
int get_exe_path(char* out);

// Blocks the calling thread for whole seconds (one sleep; callers pass 1 to 10).
void wf_sleep(int seconds);
