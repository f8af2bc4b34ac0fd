#!/usr/bin/env bash
# The real agent replicates a disk while attackers on the same private
# network abuse the server: 40 connections that announce 8 MiB frames and
# send one byte, a storm of ctlEndIncremental, 600 bare connections from
# addresses of their own, one agent writing to ever more device numbers and
# one filling its quota (128 MiB here) with run-length blocks of a few hundred bytes. The
# agent's run ends 0 with an identical replica; the attackers leave no
# directories, stay within their limits and are named in the log; the server
# is still there and stops cleanly. The time a well-behaved client waits for
# its acknowledgements during the attacks is printed (measured, not
# asserted). Runs the agent under libfaketime (100x). Exit 77 when the
# testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"
command -v python3 >/dev/null || { echo "skip: python3 missing"; exit 77; }
peer=$TB_E2E_DIR/tools/hostile_peer.py

tb_make_disk sdx 96 none 512 93 || exit 1
tb_scenario_setup -- --agent-quota 128M --frame-timeout-s 20 --memory-budget-mb 256 || exit 1
log=$TB_WORK/server.log

# Slow frames from 40 addresses (320 MiB announced, more than the budget),
# and a storm that asks again as soon as it is answered.
python3 "$peer" slow 3389 $(for i in $(seq 40); do echo 127.0.9.$i; done) >"$TB_WORK/slow.out" 2>&1 &
slow=$!
python3 "$peer" storm 3389 127.0.8.1 2978 >"$TB_WORK/storm.out" 2>&1 &
storm=$!
tb_wait_for 'grep -qs holding "$TB_WORK/slow.out" && grep -qs bursts "$TB_WORK/storm.out"' 20 || exit 1

# A well-behaved client's acknowledgements meanwhile (printed, not judged).
python3 "$peer" victim 3389 127.0.7.1 20 1048576 >"$TB_WORK/victim.out" 2>&1
echo "well-behaved client during slow frames and the storm: $(tail -1 "$TB_WORK/victim.out")"

tb_start_agent "$agent" --faketime 127.0.0.1
python3 "$peer" bare 3389 600 >"$TB_WORK/bare.out" 2>&1
python3 "$peer" rle 3389 127.0.6.1 0 24 >"$TB_WORK/rle.out" 2>&1
python3 - "$peer" >"$TB_WORK/devnos.out" 2>&1 <<'PY'
import sys
sys.path.insert(0, sys.argv[1].rsplit("/", 1)[0])
from hostile_peer import block_message, connect, read_reply
s = connect(3389, "127.0.6.2")
s.settimeout(10)
n = 0
for devno in range(200):
    try:
        s.sendall(block_message(devno, 0, b"d" * 512))
        r = read_reply(s)
        while r is not None and r[0] in (1, 2):
            r = read_reply(s)
    except OSError:
        r = None
    if r is None:
        break
    n += 1
print(f"devnos acked {n}")
PY
tb_wait_agent 240
kill "$slow" "$storm" 2>/dev/null
wait "$slow" "$storm" 2>/dev/null
server_pid=$(cat "$TB_WORK/server.pid")
alive=no
tb_running "$server_pid" && alive=yes
tb_stop_server TERM
echo "bare: $(cat "$TB_WORK/bare.out"); rle: $(cat "$TB_WORK/rle.out"); $(cat "$TB_WORK/devnos.out"); storm: $(tail -1 "$TB_WORK/storm.out")"

tb_check "the agent's run ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "replica equals the disk" tb_compare_image "$(tb_disk_image sdx)" "$srv/127.0.0.1/disk0.img"
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
tb_check "the well-behaved client got every acknowledgement" grep -q "acked=20/20" "$TB_WORK/victim.out"
tb_check "the server was still running" test "$alive" = yes
tb_check "and stopped cleanly" test "$TB_SERVER_STATUS" = 0
tb_check "bare connections left no directory" \
  test "$(ls "$srv" | grep -c '^127\.0\.[2-4]\.')" = 0
tb_check "slow frames left no directory" test "$(ls "$srv" | grep -c '^127\.0\.9\.')" = 0
tb_check "slow frames were given up (deadline, or stalled while others waited)" \
  grep -qE "reason=frame (not complete 20 s after its length came|stalled while other connections wait for memory)" "$log"
tb_check "the quota stopped the filler (15 blocks of 8 MiB and their journal fit in 128 MiB)" \
  grep -q "acked 15 refused_at 15" "$TB_WORK/rle.out"
tb_check "the refusal names the agent" grep -q "refused block of agent 127.0.6.1 .*quota of 134217728 bytes reached" "$log"
tb_check "device numbers stop at the limit" grep -q "devnos acked 64" "$TB_WORK/devnos.out"
tb_check "the storm was answered" grep -q "^bursts [1-9]" "$TB_WORK/storm.out"
tb_done
