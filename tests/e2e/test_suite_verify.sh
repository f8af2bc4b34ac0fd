#!/usr/bin/env bash
# The operator's proof, after every kind of run: the agent's manifest checked
# by the server's verify, fast (journal) and deep (every block read back).
# A full run, an unchanged rerun and a changed rerun each pass both. Then one
# byte of a server image is flipped behind the server's back: the fast check
# still passes (the journal is right), the deep one names the block, its
# repair list makes the agent forget exactly that position, and the next run
# sends that one block and nothing else. Under libfaketime (100x).
# Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

MiB=1048576
tb_make_disk sdx 72 dos 512 91 || exit 1
p1=$(tb_add_partition sdx 24) || exit 1
raw_from=$(($(</sys/block/sdx/$p1/start) * 512 + 24 * MiB)) # the raw area after the volume
tb_mount_volume "$p1" "$TB_WORK/mnt/data" 92 || exit 1
tb_scenario_setup --keep-snapshots || exit 1
img=$srv/127.0.0.1/disk0.img

# Rows a run added in the raw area (the mounted volume changes a little on
# every run: its snapshot catches the superblock the freeze wrote).
raw_rows_since() { tb_sql "$db" "SELECT count(*) FROM T_BLOCK WHERE ID > $1 AND OFFSET >= $raw_from"; }

run() { # run LABEL: a transfer that must end 0 with equal, provable replicas
  before=$(tb_sql "$db" 'SELECT ifnull(max(ID), 0) FROM T_BLOCK' 2>/dev/null || echo 0)
  tb_counted_run "$1" "$agent"
  tb_check_replicas "$srv"
  tb_check_verified "$1" "$agent" "$srv" 127.0.0.1
}

run "full run"
run "unchanged rerun"
tb_check "unchanged rerun sent nothing of the raw area" test "$(raw_rows_since "$before")" = 0
tb_fill_mixed /dev/sdx 93 40 3 || exit 1 # raw area after the partition
run "changed rerun"

# One byte of the replica goes bad on the server's disk.
flip_at=$((42 * MiB + 4321))
printf '\x5a' | dd of="$img" bs=1 seek="$flip_at" conv=notrunc status=none
tb_check "flipped replica: the fast verify still passes (the journal is right)" \
  tb_verify "$agent" "$srv" 127.0.0.1
tb_verify "$agent" "$srv" 127.0.0.1 --deep --repair-list "$TB_WORK/repair.jsonl"
status=$?
tb_check "flipped replica: verify --deep fails with status 1" test "$status" = 1
bad=$(sed -n 's/^ *mismatched devno=0 offset=\([0-9]*\) length=\([0-9]*\) .*/\1 \2/p' "$TB_WORK/verify.out")
echo "verify --deep named: ${bad:-nothing}"
tb_check "flipped replica: the block holding the flipped byte is named mismatched" \
  test -n "$bad" -a "${bad%% *}" -le "$flip_at" -a "$flip_at" -lt "$((${bad%% *} + ${bad##* }))"
tb_check "repair list names that one position" test "$(grep -c '"type":"block"' "$TB_WORK/repair.jsonl")" = 1
out=$(cd "$agent" && ./blockferry forget "$TB_WORK/repair.jsonl" 2>&1)
tb_check "forget drops that position's rows ($out)" grep -q "^forgot [1-9][0-9]* ledger row(s) at 1 position(s)" <<<"$out"
run "repair run"
tb_check "repair run sent exactly that block of the raw area" test "$(tb_sql "$db" \
  "SELECT group_concat(OFFSET) FROM T_BLOCK WHERE ID > $before AND OFFSET >= $raw_from")" = "${bad%% *}"
tb_done
