// Keeps what operators watch up to date while the server runs: the run
// marker (taken at start, released as the server ends), each agent's state
// file and the --metrics-file, rewritten every --state-interval-ms, when an
// agent is forgotten, and once more at the stop. Loop thread only.
#pragma once

#include <string>

#include "server/server_state.h"

// Takes the run marker in the root; another server on the same root makes
// this fail. Returns 0, or -1 with `error`.
int watch_take_marker(server_t* srv, std::string* error);

// Starts the periodic writes on the server's loop.
void watch_start(server_t* srv);

// Agent `name`'s record is being forgotten (no connection left): its state
// file says so now.
void watch_agent_forgotten(server_t* srv, const std::string& name);

// The last writes: every state file (no agent connected), the metrics file;
// closes the timer and releases the run marker.
void watch_finish(server_t* srv);
