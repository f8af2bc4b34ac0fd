#!/usr/bin/env bash
# Benchmark of one server fed by a fleet, in real time (no faketime): 1, 4
# and 8 agents, each a machine of its own (tests/e2e/lib/fleet.sh: private
# namespaces, a veth pair and a bridge to the server's namespace) with one
# disk of mixed content (bench/content.sh, as bench/run.sh: 40% zeros, 30%
# text, 30% random; seed SEED + agent number, so no two disks are alike),
# all started at once against a fresh server directory with durable
# acknowledgements (the default). Per case it prints:
#   - ingest: the bytes of all disks over the time from the server's first
#     block (the first image file appears) to its last (its stats line,
#     logged once, at the last block: `--stats-every` = all blocks), both
#     polled every 20 ms, as MB/s (10^6 bytes per second), and the ratio to
#     the first case's figure;
#   - wall: start of the agents to the end of the last one, with their 10 s
#     start delay and closing tick, and total bytes / wall;
#   - the server's peak resident memory (VmHWM from /proc) over the case.
# Every replica is compared with its disk after each case; the page cache is
# dropped before each case.
#
# Usage (root): bench/fleet.sh
#   BF_AGENT_EXE / BF_SERVER_EXE  executables (default: build/release)
#   AGENTS="1 4 8"                fleet sizes, the first is the reference
#   DISK_MIB=256  SEED=7  PAUSE_S=5
set -u
BENCH_ROOT=$(cd "$(dirname "$0")/.." && pwd)
: "${BF_AGENT_EXE:=$BENCH_ROOT/build/release/src/agent/blockferry}"
: "${BF_SERVER_EXE:=$BENCH_ROOT/build/release/src/server/blockferry-server}"
export BF_AGENT_EXE BF_SERVER_EXE
for exe in "$BF_AGENT_EXE" "$BF_SERVER_EXE"; do
  [[ -x $exe ]] || { echo "bench: $exe is missing; run scripts/build.sh first" >&2; exit 1; }
done

source "$BENCH_ROOT/tests/e2e/testbed.sh"
tb_init "$@"

read -r -a counts <<<"${AGENTS:-1 4 8}"
mib=${DISK_MIB:-256}
seed=${SEED:-7}
pause_s=${PAUSE_S:-5}
MiB=1048576
srv=$TB_WORK/srv
max=0
for n in "${counts[@]}"; do ((n > max)) && max=$n; done

say() { echo "bench: $*" >&2; }
die() { say "$*"; exit 1; }
now() { echo "${EPOCHREALTIME}"; }
elapsed() { echo "scale=3; ($2 - $1) / 1" | bc; }
mbps() { echo "scale=1; $1 / $2 / 1000000" | bc; }
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

tb_fleet_start "$max" || die "the fleet did not start"
for ((i = 1; i <= max; i++)); do
  say "agent $i: filling /dev/sda ($mib MiB, seed $((seed + i)))"
  tb_fleet_do "$i" tb_make_disk sda "$mib" none &&
    tb_fleet_do "$i" eval "source $(printf %q "$BENCH_ROOT/bench/content.sh") && fill_disk /dev/sda $mib 0 $((seed + i))" &&
    tb_fleet_do "$i" tb_fake_modules loaded || die "agent $i: no disk"
done

# run_case N: sets INGEST_BYTES, INGEST_S, WALL_S, HWM_KB. Blocks are 8 MiB.
run_case() {
  local n=$1 i t0 st line
  tb_stop_server
  rm -rf "$srv"
  tb_start_server "$srv" --listen "$TB_FLEET_SERVER:$TB_PORT" --stats-every $((n * mib / 8)) ||
    die "server did not start"
  for ((i = 1; i <= n; i++)); do
    tb_fleet_do "$i" eval 'rm -rf "$TB_WORK/agent" && tb_install_agent "$TB_WORK/agent"' || die "agent $i: install failed"
  done
  drop_caches
  t0=$(now)
  for ((i = 1; i <= n; i++)); do
    tb_fleet_send "$i" eval 'tb_start_agent "$TB_WORK/agent" "$TB_FLEET_SERVER"'
  done
  for ((i = 1; i <= n; i++)); do tb_fleet_wait "$i"; done
  local t_first="" t_last="" imgs deadline=$((SECONDS + 1800))
  while ((SECONDS < deadline)); do
    if [[ -z $t_first ]]; then
      imgs=("$srv"/*/disk0.img)
      [[ -e ${imgs[0]} ]] && t_first=$(now)
    elif [[ $(<"$TB_WORK/server.log") == *"stats blocks="* ]]; then
      t_last=$(now)
      break
    fi
    sleep 0.02
  done
  [[ -n $t_last ]] || die "the server's stats line did not come"
  INGEST_S=$(elapsed "$t_first" "$t_last")
  for ((i = 1; i <= n; i++)); do
    st=$(tb_fleet_do "$i" eval 'tb_wait_agent 1800; echo "$TB_AGENT_STATUS"')
    [[ $st == 0 ]] || die "agent $i ended with status $st (its directory: $(tb_fleet_dir "$i")/agent)"
  done
  WALL_S=$(elapsed "$t0" "$(now)")
  HWM_KB=$(grep VmHWM "$TB_WORK/rproc/$TB_SERVER_PID/status" | tr -dc 0-9)
  line=$(grep -o 'stats blocks=.*' "$TB_WORK/server.log" | tail -1)
  INGEST_BYTES=$(sed -n 's/.* bytes=\([0-9]*\) .*/\1/p' <<<"$line")
  [[ $INGEST_BYTES == $((n * mib * MiB)) ]] || die "server counted ${INGEST_BYTES:-?} bytes, not $((n * mib * MiB))"
  tb_stop_server
  for ((i = 1; i <= n; i++)); do
    tb_fleet_do "$i" eval 'cmp -s "$(tb_disk_image sda)" '"$(printf %q "$srv")"'/"$TB_FLEET_ADDR"/disk0.img' ||
      die "agent $i: replica differs from its disk"
  done
}

table=()
ref=""
for n in "${counts[@]}"; do
  say "case: $n agent(s) at once, $((n * mib)) MiB"
  run_case "$n"
  rate=$(mbps "$INGEST_BYTES" "$INGEST_S")
  [[ -n $ref ]] || ref=$rate
  table+=("$(printf '%6s %9s %9s %9s %6s %8s %10s %12s' "$n" "$((n * mib))" "$INGEST_S" "$rate" \
    "$(echo "scale=2; $rate / $ref" | bc)" "$WALL_S" "$(mbps "$INGEST_BYTES" "$WALL_S")" "$((HWM_KB / 1024))")")
  sleep "$pause_s"
done
tb_fleet_stop

echo
echo "blockferry fleet benchmark ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, one server, $mib MiB disk per agent, durable acks, page cache dropped before each case)"
printf '%6s %9s %9s %9s %6s %8s %10s %12s\n' agents MiB ingest_s MB/s ratio wall_s wall_MB/s server_hwm_MiB
printf '%s\n' "${table[@]}"
echo "ingest: the server's first block to its last; ratio: MB/s against ${counts[0]} agent(s); wall: the agents' start to the last exit (10 s start delay included)"
