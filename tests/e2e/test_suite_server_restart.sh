#!/usr/bin/env bash
# The server is stopped in the middle of a run, under libfaketime (100x), and
# started again on the same directory once the agent's ticks have found it
# missing: the agent refills its pool, resends what was never acknowledged and
# ends 0 with an identical replica and one ledger row per block.
# Usage: test_suite_server_restart.sh TERM|KILL
#   TERM: a graceful stop (the server closes its connections);
#   KILL: no clean close, blocks in flight are lost.
# Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
signal=${1:-}
case $signal in TERM|KILL) ;; *) echo "usage: $0 TERM|KILL" >&2; exit 2 ;; esac
tb_init "$@"

# 40 blocks: when the stop comes, the reader (at most 12 blocks unacknowledged
# ahead) cannot have sent them all, even though a graceful stop acknowledges
# everything the server already received.
tb_make_disk sdx 320 none 512 81 || exit 1
tb_scenario_setup || exit 1

# Ticks since line MARK in which the agent tried to refill its pool: a tick
# logs "reconnect..." once per missing stream and ends with "alldone(".
refill_ticks() {
  tb_log_since "$agent" "$1" | awk '/reconnect\.\.\./ { r = 1 } /alldone\(/ && r { n++; r = 0 } END { print n + 0 }'
}

tb_start_agent "$agent" --faketime 127.0.0.1
tb_wait_acked "$db" 4 60 || echo "fewer than 4 blocks acknowledged before the stop"
acked=$(tb_acked "$db")
tb_stop_server "$signal"
mark=$(tb_log_mark "$agent")
echo "server stopped with SIG$signal after $acked of 40 blocks were acknowledged"
# Every refill from here on meets no server; two ticks of it (0.18 s apart at
# 100x) show the agent carries on without one.
tb_check "two ticks tried to refill the pool while the server was down" \
  tb_wait_for '(($(refill_ticks "$mark") >= 2))' 30
tb_start_server "$srv" || exit 1
tb_wait_agent 300

log=$(tb_agent_log "$agent")
echo "agent status $TB_AGENT_STATUS; resends: $(grep -c 'resend a block when < 10' "$log"), reconnect attempts: $(grep -c 'reconnect\.\.\.' "$log")"
if [[ $TB_AGENT_STATUS != 0 ]]; then tail -n 5 "$agent/agent.err" "$log"; fi
tb_check "the stop came mid-run" test "$acked" -lt 40
tb_check "run ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "the pool was refilled" grep -q "reconnect\.\.\." "$log"
tb_check "image equals the disk" tb_compare_image "$(tb_disk_image sdx)" "$srv/127.0.0.1/disk0.img"
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
tb_check "one row per block (nothing recorded twice)" test "$(tb_sql "$db" 'SELECT count(*) FROM T_BLOCK')" = 40
tb_done
