/*
 * Keeps the server totals and each agent's watch record up to date as blocks are applied,
 * acknowledgements sent and syncs succeed, and reports them in the log: a stats line every
 * stats_every_blocks blocks and a summary line at exit. Both lines measure the transfer rate from
 * the first block rather than from start. The summary adds the sync counts of the commit groups
 * still held to the totals kept for agents already forgotten.
 */
#include "server/stats.h"

#include <inttypes.h>
#include <time.h>

#include "server/server_log.h"

namespace {

// Rate since the first block: idle time before a transfer does not count.
double rate_mb_per_s(const server_stats_t& s, uint64_t now_ms, double* seconds) {
  *seconds = s.first_block_ms ? (now_ms - s.first_block_ms) / 1000.0 : 0.0;
  // Before any block, or when no time has passed since the first one, the rate is 0 rather than a
  // division by zero.
  if (*seconds <= 0.0) return 0.0;
  return s.bytes / 1048576.0 / *seconds;
}

}  // namespace

void stats_block_applied(server_t* srv, const agent_t* a, int length, bool zero) {
  // operator[] creates the agent's watch record on its first applied block; stats_agent_synced
  // only updates agents that have such a record.
  agent_watch_t& w = srv->watch[a->name];
  w.blocks++;
  w.bytes += static_cast<uint64_t>(length);
  w.last_block = time(nullptr);
  w.dirty = true;
  server_stats_t& s = srv->stats;
  // Refreshes the loop's cached clock so the first-block time and the rate reflect this moment,
  // not the start of the loop iteration.
  uv_update_time(srv->loop);
  uint64_t now = uv_now(srv->loop);
  // 0 means no block yet, so a first block at uv_now 0 is stored as 1 to keep that meaning.
  if (s.first_block_ms == 0) s.first_block_ms = now ? now : 1;
  s.blocks++;
  s.bytes += static_cast<uint64_t>(length);
  if (zero) s.zero_blocks++;
  // Logs only when the count is a multiple of the setting: with 1000, blocks 1000, 2000 and 3000
  // each log a line.
  if (s.blocks % static_cast<uint64_t>(srv->opts.stats_every_blocks) != 0) return;
  double seconds;
  double rate = rate_mb_per_s(s, now, &seconds);
  log_info("stats blocks=%" PRIu64 " bytes=%" PRIu64 " zero_blocks=%" PRIu64
           " seconds=%.1f mb_per_s=%.1f connections=%zu",
           s.blocks, s.bytes, s.zero_blocks, seconds, rate, srv->conns.size());
}

void stats_ack_sent(server_t* srv, const agent_t* a) {
  srv->stats.acks_sent++;
  // With no agent only the server total counts, and an agent with no watch record is not given one
  // here.
  if (a == nullptr) return;
  auto it = srv->watch.find(a->name);
  if (it != srv->watch.end()) it->second.acks++;
}

void stats_agent_synced(server_t* srv, const agent_t* a) {
  // Only agents that wrote a block in this run are tracked; others' state
  // files keep what an earlier run wrote.
  auto it = srv->watch.find(a->name);
  if (it == srv->watch.end()) return;
  it->second.last_sync = time(nullptr);
  it->second.dirty = true;
}

void stats_log_summary(server_t* srv) {
  const server_stats_t& s = srv->stats;
  uv_update_time(srv->loop);
  double seconds;
  double rate = rate_mb_per_s(s, uv_now(srv->loop), &seconds);
  // Agents forgotten during the run count too.
  uint64_t syncs = s.forgotten_syncs, synced = s.forgotten_synced;
  // Groups still held give their own counts; forgotten agents' counts were already added to the
  // forgotten_ totals.
  for (auto& kv : srv->commits) {
    syncs += kv.second->syncs;
    synced += kv.second->items_synced;
  }
  // items_per_sync is items over syncs: 10 syncs covering 250 items print 25.0, and no syncs print
  // 0.0.
  log_info("summary blocks=%" PRIu64 " bytes=%" PRIu64 " zero_blocks=%" PRIu64
           " acks_sent=%" PRIu64 " acks_dropped=%" PRIu64 " acks_unsent=%" PRIu64
           " connections=%" PRIu64 " rejected=%" PRIu64 " refused=%" PRIu64 " not_allowed=%" PRIu64
           " over_limit=%" PRIu64 " timed_out=%" PRIu64 " agents=%zu seconds=%.1f mb_per_s=%.1f"
           " syncs=%" PRIu64 " items_per_sync=%.1f",
           s.blocks, s.bytes, s.zero_blocks, s.acks_sent, s.acks_dropped, s.acks_unsent,
           s.connections, s.rejected, s.refused, s.not_allowed, s.over_limit, s.timed_out,
           srv->agents.size(), seconds, rate, syncs,
           syncs ? static_cast<double>(synced) / static_cast<double>(syncs) : 0.0);
}
