#!/usr/bin/env bash
# A volume's content goes A -> B -> A and the middle run is killed before any
# acknowledgement came, under libfaketime (100x). Run 1: sdx1 (1 MiB to
# 25 MiB) is mounted and read through its snapshot in 8 MiB blocks from 1 MiB.
# Run 2: it is unmounted and holds B, the disk is read raw in blocks from 0;
# the server holds every acknowledgement back, writes the blocks at 8 and
# 16 MiB (B over parts of run 1's blocks at 9 and 17 MiB) and the agent is
# killed (SIGKILL): its rows stay unacknowledged. Meanwhile verify must not
# judge run 1's overlapped rows by their stale hashes. Run 3: A is back and
# mounted; the blocks hash as in run 1, but the image holds B: they must be
# sent again, so the replica equals the disk. Exit 77 when the testbed cannot
# run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

tb_disk_with_bulk_volume 131 || exit 1 # sets p1 (the volume), p2, mnt, vol_start
tb_scenario_setup --keep-snapshots || exit 1
binlog=$srv/127.0.0.1/binlog
img=$srv/127.0.0.1/disk0.img

tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "run 1 ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check_replicas "$srv"
tb_check_verified "run 1" "$agent" "$srv" 127.0.0.1
cp "$TB_WORK/kept/$p1.img" "$TB_WORK/snap1.img"

# Run 2: B on the unmounted volume; acknowledgements held back for ten minutes.
tb_umount "$mnt" || exit 1
dd if="/dev/$p1" of="$TB_WORK/a.img" bs=1M status=none || exit 1
tb_fill_mixed "/dev/$p1" 134 || exit 1
sync
tb_forget_snapshots
tb_stop_server
tb_start_server "$srv" --fault-ack-delay-ms 600000 || exit 1
rows1=$(tb_sql "$db" 'SELECT max(ID) FROM T_BLOCK')
tb_start_agent "$agent" --faketime 127.0.0.1
written() { grep -q " 0 8388608 8388608 " "$binlog" && grep -q " 0 16777216 8388608 " "$binlog"; }
tb_check "run 2: the server wrote B's blocks at 8 and 16 MiB" tb_wait_for written 60
kill -KILL "$TB_AGENT_PID"
tb_wait_agent 10
tb_check "run 2 left rows, none acknowledged" test "$(tb_sql "$db" \
  "SELECT count(*) > 0 AND sum(ACK) = 0 FROM T_BLOCK WHERE ID > $rows1")" = 1
tb_check "run 2: the image holds B at 9 MiB" cmp -s -n $((7 * TB_MiB)) -i "$((9 * TB_MiB)):$((9 * TB_MiB - vol_start))" \
  "$img" "/dev/$p1"
tb_stop_server KILL # it would hold its delayed acknowledgements for minutes

# Between the runs: run 1's rows under run 2's are not verifiable, and none is
# called mismatched on its stale hash.
tb_verify "$agent" "$srv" 127.0.0.1 --deep
echo "verify after the killed run: $(grep '^total ' "$TB_WORK/verify.out")"
tb_check "verify between the runs: run 1's overlapped blocks are not verifiable" \
  test "$(tb_verify_total not_verifiable)" -ge 2
tb_check "verify between the runs: nothing mismatched" test "$(tb_verify_total mismatched)" = 0

# Run 3: A is back.
tb_start_server "$srv" || exit 1
dd if="$TB_WORK/a.img" of="/dev/$p1" bs=1M conv=fsync status=none || exit 1
tb_mount "$p1" "$mnt" || exit 1
rows2=$(tb_sql "$db" 'SELECT max(ID) FROM T_BLOCK')
tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "run 3 ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "run 3 read the volume through a snapshot again" test -f "$TB_WORK/kept/$p1.img"
tb_check "run 3: run 2's rows are kept, marked abandoned" test "$(tb_sql "$db" \
  "SELECT count(*) FROM T_BLOCK WHERE ID > $rows1 AND ID <= $rows2 AND ACK = -1")" -gt 0
tb_check "run 3: every row of its own acknowledged" test "$(tb_unacked "$db")" = 0
same_as_run1=0
for at in 8 16; do # volume offsets 8 and 16 MiB: disk 9 and 17 MiB
  cmp -s -i "$((at * TB_MiB)):$((at * TB_MiB))" -n $((8 * TB_MiB)) \
    "$TB_WORK/snap1.img" "$TB_WORK/kept/$p1.img" && same_as_run1=$((same_as_run1 + 1))
done
tb_check "run 3 met blocks with run 1's bytes at run 1's positions" test "$same_as_run1" -gt 0
tb_check "run 3: the volume's replica equals A (cmp)" cmp -n $((24 * TB_MiB)) -i "$vol_start:0" \
  "$img" "$TB_WORK/kept/$p1.img"
tb_check_replicas "$srv"
tb_check_verified "run 3" "$agent" "$srv" 127.0.0.1
tb_done
