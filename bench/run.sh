#!/usr/bin/env bash
# Benchmark of a real-time transfer (no faketime) inside the testbed, printed
# as one table. Every figure comes from this run, on the same disk image, with
# the page cache dropped before each measured pass and a pause between passes:
#   - full run of a 2 GiB disk of mixed content (40% zeros, 30% text, 30%
#     random, the same bytes for the same SEED) with durable acknowledgements
#     (the server's default: a block is acknowledged once fdatasync covers it)
#     against the pipeline dd | zstd -1 -T2 | socat to a loopback receiver
#     doing zstd -d -o FILE && sync FILE, timed to the end of that sync;
#   - the same full run with --unsafe-ack-before-sync (acknowledged once
#     written) against the plain pipeline whose receiver does zstd -d > image
#     and never syncs;
#   - the device's read speed: dd bs=8M, dd bs=8M iflag=direct (taken right
#     before and right after the rerun) and cat DEV | xxh64sum;
#   - rerun with nothing changed against the direct read of the same device;
#   - peak resident memory of the agent and of the server during the full run;
#   - time of full runs of 0.5, 1 and 2 GiB disks of the same content, and of
#     a 1 and an 8 GiB disk of one sparse layout (below): cost per GiB.
# Agent rates cover the first block read to the last acknowledgement (to the
# last block read for the unchanged rerun): the agent's 10 s start delay and
# its closing tick are left out. They are timed by polling the agent's read
# counter (/proc/PID/io: the first jump of 1 MiB or more between two polls
# is the first block) and its ledger every 20 ms. MB = 10^6 bytes.
#
# Usage (root): bench/run.sh
#   BF_AGENT_EXE / BF_SERVER_EXE  executables (default: build/release, as built
#                                 by scripts/build.sh)
#   SIZES_MIB="512 1024 2048"     disk sizes; the last one is the main disk
#   SPARSE_MIB="1024 8192"        sizes of the sparse-layout disks ("" for none)
#   SEED=7  PAUSE_S=10
#   REPEAT=2                      rounds of the four full-run passes (plain
#                                 pipeline, unsafe run, durable pipeline,
#                                 durable run); each round's ratios are printed
#   SETTLE_S=10                   wait between a drop and an anchor's read
#   AGENT_ENV="NAME=VALUE ..."    extra environment for the agent only, e.g.
#                                 GLIBC_TUNABLES=glibc.malloc.mmap_threshold=...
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

read -r -a sizes <<<"${SIZES_MIB:-512 1024 2048}"
read -r -a sparse_sizes <<<"${SPARSE_MIB-1024 8192}"
seed=${SEED:-7}
pause_s=${PAUSE_S:-10}
settle_s=${SETTLE_S:-10}
main_mib=${sizes[-1]}
MiB=1048576
srv=$TB_WORK/srv
disk_names=(sda sdb sdc sdd sde sdf)
declare -A disk_of # size in MiB -> disk name (sparse disks: "sparse<MiB>")
table=()           # rows of the result table
max_agent_hwm_kb=0 # the agent's peak resident memory over every run
ack_at_read_end=() # runs whose last acknowledgement came before a poll saw the last read

say() { echo "bench: $*" >&2; }
die() { say "$*"; exit 1; }
now() { echo "${EPOCHREALTIME}"; }
elapsed() { echo "scale=3; ($2 - $1) / 1" | bc; }
mbps() { echo "scale=1; $1 / $2 / 1000000" | bc; }
row() { table+=("$(printf '%-52s %s' "$1" "$2")"); }

# Content: fill_disk (bench/content.sh), shared with bench/fleet.sh.
# shellcheck source=bench/content.sh
source "$BENCH_ROOT/bench/content.sh"

# The sparse layout: each GiB starts with 128 MiB of the mixed content (its own
# seed per GiB) and the rest is a hole, so an 8 GiB disk takes 1 GiB of the
# testbed's file system. Disks of this layout cost the same per GiB whatever
# their size when the agent's cost is linear.
fill_sparse() {
  local dev=$1 mib=$2 g
  for ((g = 0; g * 1024 < mib; g++)); do
    fill_disk "$dev" 128 $((g * 1024)) $((seed + g)) || return 1
  done
}

# Only disk NAME stays in /sys/block, where the agent finds disks: the others
# wait in $TB_WORK/hidden. lsblk and the agent see a machine with one disk.
show_only() {
  local want=$1 d
  mkdir -p "$TB_WORK/hidden"
  for d in "${disk_of[@]}"; do
    if [[ $d == "$want" ]]; then
      [[ -d $TB_WORK/hidden/$d ]] && mv "$TB_WORK/hidden/$d" "/sys/block/$d"
    else
      [[ -d /sys/block/$d ]] && mv "/sys/block/$d" "$TB_WORK/hidden/$d"
    fi
  done
  [[ -d /sys/block/$want ]]
}

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
pause() { sleep "$pause_s"; }
# The virtual machine hands memory freed by the drop back to its host within
# seconds; a read that starts right after the drop reuses pages the host still
# backs and runs up to 5x faster (measured: dd iflag=direct of 1 GiB, 0.4 s one
# second after the drop, 2.1 s twelve seconds after). The agent reads its
# first block 10 s after its start (its start delay), so every anchor waits
# as long after its drop before it starts.
settle() { sleep "$settle_s"; }

# ---------------------------------------------------------------------------
# Baselines

# pipeline_secs DEV [durable]: seconds to read, compress, send and
# decompress DEV; with "durable" the receiver writes with zstd -o and then
# syncs the file, and the time runs to the end of that sync.
pipeline_secs() {
  local dev=$1 durable=${2:-} port=4000 t0 t1 rpid
  rm -f "$TB_WORK/pipe.img"
  if [[ $durable == durable ]]; then
    { socat -u TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr - |
      zstd -d -q -o "$TB_WORK/pipe.img" - && sync "$TB_WORK/pipe.img"; } &
  else
    socat -u TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr - | zstd -d -q >"$TB_WORK/pipe.img" &
  fi
  rpid=$!
  tb_wait_for 'ss -ltn "sport = :$port" | grep -q LISTEN' 10 || die "pipeline receiver did not listen"
  t0=$(now)
  dd if="$dev" bs=8M status=none | zstd -1 -T2 -q | socat -u - TCP:127.0.0.1:$port
  wait "$rpid"
  t1=$(now)
  cmp -s "$dev" "$TB_WORK/pipe.img" || die "pipeline copy differs from $dev"
  rm -f "$TB_WORK/pipe.img"
  elapsed "$t0" "$t1"
}

# Seconds to read DEV, cache dropped first: read_secs dd|direct|xxh DEV.
# The three reads are taken back to back, each started as long after its drop
# as the agent's first read (settle): a single xxh64sum pass between other
# passes once showed 3.4-3.9 GB/s, faster than any dd of the device.
read_secs() {
  local how=$1 dev=$2 t0 t1
  drop_caches
  settle
  t0=$(now)
  case $how in
    dd) dd if="$dev" of=/dev/null bs=8M status=none ;;
    direct) dd if="$dev" of=/dev/null bs=8M iflag=direct status=none ;;
    xxh) cat "$dev" | xxh64sum >/dev/null ;;
  esac || die "$how read of $dev failed"
  t1=$(now)
  elapsed "$t0" "$t1"
}

# ---------------------------------------------------------------------------
# Agent runs

# agent_run DIR BYTES MODE: runs the agent in real time until it exits and
# sets RUN_SECS (first block read to last acknowledgement, or to the last
# block read when MODE is read), RUN_WALL, RUN_HWM_KB, SRV_HWM_KB and
# RUN_STATUS. "First block read" is the first jump of the agent's read counter
# by a block (1 MiB or more between two polls); the poll before it bounds the
# start. Counting the first rise of any size took a reply or a ledger read
# seconds before the first block for the start.
agent_run() {
  local dir=$1 bytes=$2 mode=$3 pid io rchar base="" prev="" t_before="" t_first="" t_read="" t_ack=""
  local t0 st hwm srv_hwm n_blocks=$(((bytes + 8 * MiB - 1) / (8 * MiB))) q
  local rp=$TB_WORK/rproc a
  for a in ${AGENT_ENV:-}; do local -x "$a"; done
  t0=$(now)
  tb_start_agent "$dir" 127.0.0.1
  pid=$TB_AGENT_PID
  RUN_HWM_KB=0 SRV_HWM_KB=0
  sleep 3 # start-up done; the planner waits 10 s before reading
  while tb_running "$pid"; do
    { io=$(<"$rp/$pid/io"); st=$(<"$rp/$pid/status"); } 2>/dev/null || break
    rchar=${io#*rchar: }; rchar=${rchar%%$'\n'*}
    hwm=${st#*VmHWM:}; hwm=${hwm%%kB*}; hwm=${hwm//[[:space:]]/}
    [[ $hwm =~ ^[0-9]+$ ]] && ((hwm > RUN_HWM_KB)) && RUN_HWM_KB=$hwm
    [[ $rchar =~ ^[0-9]+$ ]] || break # the process is gone
    if [[ -z $base ]]; then
      base=$rchar prev=$rchar t_before=$(now)
    elif [[ -z $t_first ]]; then
      # A block read adds 8 MiB at once; replies on the sockets, the ledger
      # and the log add a few bytes now and then, long before the first block.
      if ((rchar - prev >= MiB)); then t_first=$t_before; else prev=$rchar t_before=$(now); fi
    elif [[ -z $t_read ]]; then
      ((rchar - base >= bytes)) && t_read=$(now)
    elif [[ $mode == ack && -z $t_ack ]]; then
      q=$(tb_sql "$dir/data.db" "SELECT count(*) = $n_blocks AND sum(ACK) = $n_blocks FROM T_BLOCK" 2>/dev/null)
      [[ $q == 1 ]] && t_ack=$(now)
    fi
    sleep 0.02
  done
  srv_hwm=$(grep VmHWM "$rp/$TB_SERVER_PID/status" 2>/dev/null | tr -dc 0-9)
  SRV_HWM_KB=${srv_hwm:-0}
  tb_wait_agent 30
  RUN_STATUS=$TB_AGENT_STATUS
  RUN_WALL=$(elapsed "$t0" "$(now)")
  if [[ $mode == ack && -z $t_ack && -n $t_read && $RUN_STATUS == 0 ]]; then
    t_ack=$t_read # acknowledged between two polls of the read counter
    ack_at_read_end+=("$dir")
  fi
  ((RUN_HWM_KB > max_agent_hwm_kb)) && max_agent_hwm_kb=$RUN_HWM_KB
  local t_end=$t_read
  [[ $mode == ack ]] && t_end=$t_ack
  if [[ -z $t_first || -z $t_end ]]; then RUN_SECS=""; return; fi
  RUN_SECS=$(elapsed "$t_first" "$t_end")
}

# fresh_run NAME MIB [SERVER_ARGS...]: a first run of a fresh agent on disk
# NAME against a fresh server directory; the image is checked afterwards.
fresh_run() {
  local name=$1 mib=$2 dir=$TB_WORK/agent-$1
  shift 2
  tb_stop_server
  rm -rf "$srv" "$dir"
  tb_start_server "$srv" "$@" || die "server did not start"
  tb_install_agent "$dir" || die "agent install failed"
  show_only "$name" || die "cannot show $name"
  drop_caches
  agent_run "$dir" $((mib * MiB)) ack
  [[ $RUN_STATUS == 0 ]] || die "agent run on $name ended with status $RUN_STATUS (log: $dir)"
  cmp -s "/dev/$name" "$srv/127.0.0.1/disk0.img" || die "replica of $name differs from the disk"
}

# ---------------------------------------------------------------------------

tb_fake_modules loaded || exit 1
i=0
for mib in "${sizes[@]}"; do
  name=${disk_names[i++]}
  tb_make_disk "$name" "$mib" none || die "cannot make disk $name"
  say "filling /dev/$name ($mib MiB, seed $seed)"
  fill_disk "/dev/$name" "$mib" || die "cannot fill $name"
  disk_of[$mib]=$name
done
for mib in "${sparse_sizes[@]}"; do
  name=${disk_names[i++]}
  tb_make_disk "$name" "$mib" none || die "cannot make disk $name"
  say "filling /dev/$name ($mib MiB, sparse layout, seed $seed)"
  fill_sparse "/dev/$name" "$mib" || die "cannot fill $name"
  disk_of[sparse$mib]=$name
done
main=${disk_of[$main_mib]}
main_bytes=$((main_mib * MiB))
tb_start_server "$srv" || die "server did not start"

repeat=${REPEAT:-2}
ratio() { printf '%.2f' "$(echo "scale=4; $1 / $2" | bc)"; }
plain_rows=() unsafe_rows=() durable_pipe_rows=() durable_rows=() unsafe_ratios=() durable_ratios=()
durable_cost_ratios=()
for ((round = 1; round <= repeat; round++)); do
  say "round $round, pass 1: pipeline dd | zstd -1 -T2 | socat -> zstd -d"
  drop_caches
  settle
  pipe_s=$(pipeline_secs "/dev/$main")
  pipe_rate=$(mbps "$main_bytes" "$pipe_s")
  plain_rows+=("$pipe_s s  $pipe_rate MB/s")
  pause

  say "round $round, pass 2: agent, full run of $main ($main_mib MiB), acknowledged before sync"
  fresh_run "$main" "$main_mib" --unsafe-ack-before-sync
  unsafe_s=$RUN_SECS
  unsafe_rate=$(mbps "$main_bytes" "$unsafe_s")
  unsafe_rows+=("$unsafe_s s  $unsafe_rate MB/s  (whole run $RUN_WALL s)")
  unsafe_ratios+=("$(ratio "$unsafe_rate" "$pipe_rate")")
  pause

  say "round $round, pass 3: pipeline dd | zstd -1 -T2 | socat -> zstd -d -o FILE && sync FILE"
  drop_caches
  settle
  dpipe_s=$(pipeline_secs "/dev/$main" durable)
  dpipe_rate=$(mbps "$main_bytes" "$dpipe_s")
  durable_pipe_rows+=("$dpipe_s s  $dpipe_rate MB/s")
  pause

  say "round $round, pass 4: agent, full run of $main ($main_mib MiB), durable acknowledgements"
  fresh_run "$main" "$main_mib"
  full_s=$RUN_SECS full_wall=$RUN_WALL agent_hwm=$RUN_HWM_KB srv_hwm=$SRV_HWM_KB
  full_rate=$(mbps "$main_bytes" "$full_s")
  durable_rows+=("$full_s s  $full_rate MB/s  (whole run $full_wall s)")
  durable_ratios+=("$(ratio "$full_rate" "$dpipe_rate")")
  durable_cost_ratios+=("$(ratio "$full_rate" "$unsafe_rate")")
  # The server's summary line, written when it stops, counts its syncs.
  tb_stop_server
  syncs=$(grep -o 'syncs=[0-9]* items_per_sync=[0-9.]*' "$TB_WORK/server.log" | tail -1)
  tb_start_server "$srv" || die "server did not start"
  pause
done
declare -A scale_s=([$main_mib]=$full_s)

# The device's speed drifts: the anchors of the rerun are taken right around
# it, the direct read once before and once after.
say "pass 5: reads of /dev/$main: dd bs=8M, cat | xxh64sum, dd bs=8M iflag=direct"
dd_s=$(read_secs dd "/dev/$main")
pause
xxh_s=$(read_secs xxh "/dev/$main")
pause
direct1_s=$(read_secs direct "/dev/$main")
pause

say "pass 6: agent, rerun with nothing changed (durable acknowledgements)"
drop_caches
agent_run "$TB_WORK/agent-$main" "$main_bytes" read
[[ $RUN_STATUS == 0 ]] || die "unchanged rerun ended with status $RUN_STATUS"
rerun_s=$RUN_SECS rerun_wall=$RUN_WALL
rerun_rate=$(mbps "$main_bytes" "$rerun_s")
sent=$(grep -o 'send [0-9]*, same: [0-9]*, diff: [0-9]*' "$TB_WORK/agent-$main"/*.log | tail -1)
pause
direct2_s=$(read_secs direct "/dev/$main")
direct_s=$(echo "scale=3; ($direct1_s + $direct2_s) / 2" | bc)

for mib in "${sizes[@]}"; do
  [[ $mib == "$main_mib" ]] && continue
  pause
  say "pass: agent, full run of ${disk_of[$mib]} ($mib MiB)"
  fresh_run "${disk_of[$mib]}" "$mib"
  scale_s[$mib]=$RUN_SECS
done
declare -A sparse_s=()
for mib in "${sparse_sizes[@]}"; do
  pause
  say "pass: agent, full run of ${disk_of[sparse$mib]} ($mib MiB, sparse layout)"
  fresh_run "${disk_of[sparse$mib]}" "$mib"
  sparse_s[$mib]=$RUN_SECS
done
tb_stop_server

verdict() { if (($(echo "$1 >= $2" | bc))); then echo "goal >= $2 met"; else echo "goal >= $2 MISSED"; fi; }
hwm_mib=$((agent_hwm / 1024)) max_hwm_mib=$((max_agent_hwm_kb / 1024)) srv_mib=$((srv_hwm / 1024))
per_gib() { echo "scale=2; $1 * 1024 / $2" | bc; }

row "disk" "/dev/$main, $main_mib MiB, seed $seed (40% zeros, 30% text, 30% random)"
join_ratios() { local IFS=,; echo "$*" | sed 's/,/, /g'; }
for ((k = 0; k < repeat; k++)); do
  r="round $((k + 1)): "
  row "${r}pipeline ...|zstd -d -o FILE && sync FILE" "${durable_pipe_rows[k]}"
  row "${r}agent full run, durable acks" "${durable_rows[k]}"
  row "${r}pipeline ...|zstd -d > FILE (no sync)" "${plain_rows[k]}"
  row "${r}agent full run, acks before sync (unsafe)" "${unsafe_rows[k]}"
done
row "  ratio durable agent / durable pipeline" "$(join_ratios "${durable_ratios[@]}")  (per round; last $(verdict "${durable_ratios[-1]}" 1.0))"
row "  ratio unsafe agent / plain pipeline" "$(join_ratios "${unsafe_ratios[@]}")  (per round; last $(verdict "${unsafe_ratios[-1]}" 1.25))"
row "  ratio durable agent / unsafe agent" "$(join_ratios "${durable_cost_ratios[@]}")  (per round: what durable acknowledgements cost)"
row "  server group commit (last durable run)" "${syncs:-?}"
row "plain read, dd bs=8M" "$dd_s s  $(mbps "$main_bytes" "$dd_s") MB/s"
row "cat DEV | xxh64sum" "$xxh_s s  $(mbps "$main_bytes" "$xxh_s") MB/s"
row "direct read, dd bs=8M iflag=direct" "$direct1_s s before, $direct2_s s after the rerun  $(mbps "$main_bytes" "$direct_s") MB/s (mean)"
row "agent unchanged rerun (first .. last read)" "$rerun_s s  $rerun_rate MB/s  (whole run $rerun_wall s; $sent)"
row "  ratio agent / direct read" "$(ratio "$direct_s" "$rerun_s")  ($(verdict "$(ratio "$direct_s" "$rerun_s")" 0.9))"
row "agent peak resident memory (VmHWM)" "$max_hwm_mib MiB (most of any run; last durable run $hwm_mib MiB)  ($( ((max_hwm_mib <= 300)) && echo "goal <= 300 MiB met" || echo "goal <= 300 MiB MISSED"))"
row "server peak resident memory (VmHWM)" "$srv_mib MiB  (last durable run)"
for mib in "${sizes[@]}"; do
  s=${scale_s[$mib]}
  row "full run, $mib MiB disk, durable acks" "$s s  $(mbps $((mib * MiB)) "$s") MB/s  ($(per_gib "$s" "$mib") s per GiB)"
done
for mib in "${sparse_sizes[@]}"; do
  s=${sparse_s[$mib]}
  row "full run, $mib MiB sparse-layout disk, durable acks" "$s s  $(mbps $((mib * MiB)) "$s") MB/s  ($(per_gib "$s" "$mib") s per GiB)"
done
if ((${#sizes[@]} >= 2)); then
  a=${sizes[0]} b=${sizes[-1]}
  row "  cost per GiB, $b / $a MiB" "$(ratio "$(per_gib "${scale_s[$b]}" "$b")" "$(per_gib "${scale_s[$a]}" "$a")")  (1.00: linear)"
fi
if ((${#sparse_sizes[@]} >= 2)); then
  a=${sparse_sizes[0]} b=${sparse_sizes[-1]}
  row "  cost per GiB, $b / $a MiB sparse" "$(ratio "$(per_gib "${sparse_s[$b]}" "$b")" "$(per_gib "${sparse_s[$a]}" "$a")")  (1.00: linear)"
fi
row "  sparse layout" "each GiB: 128 MiB of the mixed content (seed + GiB index), then a hole"
if ((${#ack_at_read_end[@]})); then
  row "note" "last acknowledgement taken at the last read (no poll between them) in: ${ack_at_read_end[*]}"
fi

echo
echo "blockferry benchmark ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, page cache dropped before each pass, reads start ${settle_s} s after the drop, ${pause_s} s pauses)"
printf '%s\n' "------------------------------------------------------------------------------------------"
printf '%s\n' "${table[@]}"
printf '%s\n' "------------------------------------------------------------------------------------------"
exit 0
