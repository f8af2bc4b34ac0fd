#!/usr/bin/env bash
# A volume unmounted for one run, its content A -> B -> A, under libfaketime
# (100x). Run 1: sdx1 (1 MiB to 25 MiB) is mounted and read through its
# snapshot in 8 MiB blocks from 1 MiB (1, 9, 17 MiB). Run 2: it is unmounted
# and holds B, so the disk is read raw in blocks from 0 (0, 8, 16, 24 MiB),
# which write B over parts of several of run 1's blocks. Run 3: A is back
# and mounted: blocks 9 and 17 MiB hash as in run 1, but the server holds B
# there; they must be sent, not skipped on run 1's rows. The replica must
# equal the disk (the mounted volume: its snapshot) after every run.
# Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

tb_disk_with_bulk_volume 71 || exit 1 # sets p1 (the volume), p2, mnt, vol_start
tb_scenario_setup --keep-snapshots || exit 1

run() { # run N: one transfer, its status and replica checked
  tb_run_agent "$agent" --faketime 127.0.0.1
  echo "run $1: status $TB_AGENT_STATUS"
  tb_check "run $1 ends with status 0" test "$TB_AGENT_STATUS" = 0
  tb_check_replicas "$srv"
  tb_check "run $1: every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
}

run 1
cp "$TB_WORK/kept/$p1.img" "$TB_WORK/snap1.img"

# A is kept as the unmounted volume holds it, then overwritten with B.
tb_umount "$mnt" || exit 1
dd if="/dev/$p1" of="$TB_WORK/a.img" bs=1M status=none || exit 1
tb_fill_mixed "/dev/$p1" 74 || exit 1
sync
tb_forget_snapshots
rows1=$(tb_sql "$db" 'SELECT max(ID) FROM T_BLOCK')
run 2
tb_check "run 2 read sdx raw: its rows start at multiples of 8 MiB" test "$(tb_sql "$db" \
  "SELECT count(*) FROM T_BLOCK WHERE ID > $rows1 AND OFFSET % 8388608 != 0")" = 0
tb_check "run 2 took no snapshot" bash -c '! ls "$1"/kept/*.img >/dev/null 2>&1' _ "$TB_WORK"

dd if="$TB_WORK/a.img" of="/dev/$p1" bs=1M conv=fsync status=none || exit 1
tb_mount "$p1" "$mnt" || exit 1
rows2=$(tb_sql "$db" 'SELECT max(ID) FROM T_BLOCK')
run 3
tb_check "run 3 read the volume through a snapshot again" test -f "$TB_WORK/kept/$p1.img"

# The case the look-up must get right: a block whose bytes and position are
# those of an acknowledged row of run 1, overwritten on the server in run 2.
same_as_run1=()
for at in 8 16; do # 8 MiB blocks at volume offsets 8 and 16 MiB (disk 9 and 17 MiB)
  cmp -s -i "$((at * TB_MiB)):$((at * TB_MiB))" -n $((8 * TB_MiB)) \
    "$TB_WORK/snap1.img" "$TB_WORK/kept/$p1.img" && same_as_run1+=("$((vol_start / TB_MiB + at))")
done
echo "run 3 blocks with run 1's bytes at run 1's position (MiB): ${same_as_run1[*]:-none}"
tb_check "run 3 met at least one block with run 1's bytes and position" test "${#same_as_run1[@]}" -gt 0
for mib in "${same_as_run1[@]}"; do
  tb_check "run 3 sent the block at $mib MiB again" test "$(tb_sql "$db" \
    "SELECT count(*) FROM T_BLOCK WHERE ID > $rows2 AND OFFSET = $((mib * TB_MiB))")" = 1
done
tb_done
