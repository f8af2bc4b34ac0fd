// Any bytes as an agent's state file (an older server's, a damaged one):
// never a crash or an overrun, and a file that parses writes back to the
// same fields.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "server/agent_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kAgentStateMaxBytes) size = kAgentStateMaxBytes;  // what the reader takes at most
  const std::string text(reinterpret_cast<const char*>(data), size);
  agent_state_read_t r = parse_agent_state(text);
  if (r.has_bytes && r.has_last_block && r.has_last_sync && r.has_connected &&
      r.state.run.find('\n') == std::string::npos && r.state.run.size() <= kRunTokenMaxBytes) {
    agent_state_read_t again = parse_agent_state(format_agent_state(r.state));
    if (again.state.bytes_received != r.state.bytes_received || again.state.last_block != r.state.last_block ||
        again.state.last_sync != r.state.last_sync || again.state.connected != r.state.connected ||
        again.state.run != r.state.run)
      __builtin_trap();
  }
  return 0;
}
