#!/usr/bin/env bash
# A fleet of eight machines replicating at the same time to one server, under
# libfaketime (100x). Each machine is a testbed of its own (lib/fleet.sh):
# its own namespaces, address (10.77.0.11 ...) and disks of distinct content,
# a DOS disk with two partitions and a GPT disk with one; all reach the
# server through veth pairs and a bridge in the server's namespace. Round 1:
# every run ends 0, the runs overlap, and each agent's replicas equal its
# disks. Round 2, after two known blocks changed on every machine: only those
# are sent and the replicas still equal (verify, fast and deep, agrees).
# Then `blockferry-server status` lists every agent: two disks, the bytes it
# sent, no connection left. Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

N=${FLEET_AGENTS:-8}
srv=$TB_WORK/srv
tb_fleet_start "$N" || exit 1

# sda: 24 MiB, blocks 0-2; sdb: 16 MiB, blocks 3-4 (8 MiB blocks).
for ((i = 1; i <= N; i++)); do
  tb_fleet_do "$i" tb_make_disk sda 24 dos 512 $((100 + i)) &&
    tb_fleet_do "$i" tb_add_partition sda 8 L boot >/dev/null &&
    tb_fleet_do "$i" tb_add_partition sda rest >/dev/null &&
    tb_fleet_do "$i" tb_make_disk sdb 16 gpt 512 $((200 + i)) &&
    tb_fleet_do "$i" tb_add_partition sdb rest >/dev/null &&
    tb_fleet_do "$i" tb_scenario_setup --no-server || exit 1
done
tb_start_server "$srv" --listen "$TB_FLEET_SERVER:$TB_PORT" || exit 1

# round LABEL EXPECTED_TOTALS: starts every agent, then waits for each; checks
# the status, the blocks sent and the replicas of each.
round() {
  local label=$1 expected=$2 i last_start overlap=0 end
  for ((i = 1; i <= N; i++)); do
    tb_fleet_send "$i" eval 'mark=$(tb_log_mark "$agent"); tb_start_agent "$agent" --faketime "$TB_FLEET_SERVER"'
  done
  for ((i = 1; i <= N; i++)); do
    tb_fleet_wait "$i"
  done
  last_start=$(_tb_now_ms)
  for ((i = 1; i <= N; i++)); do
    tb_fleet_do "$i" tb_wait_agent 180
  done
  for ((i = 1; i <= N; i++)); do
    addr=$(tb_fleet_addr "$i")
    # The log's last write is the run's end: after every agent's start, so
    # all of them were running at that moment.
    end=$(tb_fleet_do "$i" eval 'stat -c %.3Y "$(tb_agent_log "$agent")"' | tr -d .)
    echo "$label, agent $addr: ended $((end - last_start)) ms after the last start"
    ((end > last_start)) && overlap=$((overlap + 1))
    totals=$(tb_fleet_do "$i" eval 'tb_range_totals "$agent" "$mark"')
    echo "$label, agent $addr: status $(tb_fleet_get "$i" TB_AGENT_STATUS), $totals"
    tb_check "$label, $addr: run ends with status 0" test "$(tb_fleet_get "$i" TB_AGENT_STATUS)" = 0
    tb_check "$label, $addr: $expected" test "$totals" = "$expected"
    tb_check "$label, $addr: replicas equal the disks" tb_fleet_do "$i" tb_check_replicas "$srv" "$addr"
    tb_check "$label, $addr: every ledger row acknowledged" test "$(tb_fleet_do "$i" eval 'tb_unacked "$db"')" = 0
  done
  tb_check "$label: all $N runs were under way at once" test "$overlap" = "$N"
}

t0=$(_tb_now_ms)
round "round 1" "send 5 same 0 diff 0"
echo "round 1: $N agents in $(($(_tb_now_ms) - t0)) ms"
tb_check "one directory per agent on the server" test "$(ls "$srv" | wc -l)" = "$N"

# 1 MiB of fresh random bytes into block 1 of each disk (sda at 9 MiB, sdb at
# 12 MiB): the only blocks round 2 may send.
for ((i = 1; i <= N; i++)); do
  tb_fleet_do "$i" eval 'head -c $((2 * TB_MiB)) /dev/urandom >"$TB_WORK/new" &&
    dd if="$TB_WORK/new" of=/dev/sda bs=1M count=1 seek=9 conv=notrunc,fsync status=none &&
    dd if="$TB_WORK/new" of=/dev/sdb bs=1M skip=1 count=1 seek=12 conv=notrunc,fsync status=none' || exit 1
done
t0=$(_tb_now_ms)
round "round 2" "send 0 same 3 diff 2"
echo "round 2: $N agents in $(($(_tb_now_ms) - t0)) ms"
for ((i = 1; i <= N; i++)); do
  addr=$(tb_fleet_addr "$i")
  tb_check "round 2, $addr: verify (fast and deep) passes" \
    tb_fleet_do "$i" tb_check_verified "$addr" "$(tb_fleet_dir "$i")/agent" "$srv" "$addr"
done

# Every agent in the server's status: its two disks, the bytes it sent and
# no connection left once its runs are over.
"$BF_SERVER_EXE" status --dir "$srv" >"$TB_WORK/status.out" 2>&1
tb_check "status ends with 0" test $? = 0
cat "$TB_WORK/status.out"
for ((i = 1; i <= N; i++)); do
  addr=$(tb_fleet_addr "$i")
  tb_check "status: $addr with 2 disks, bytes received, not connected" awk -v a="$addr" \
    '$1 == a && $2 == 2 && $3 > 0 && $6 == "no" { f = 1 } END { exit !f }' "$TB_WORK/status.out"
done
tb_check "the fleet's members clean up and exit" tb_fleet_stop
tb_done
