#!/usr/bin/env bash
# Device numbers follow the sorted disk names, so a disk added between runs
# renumbers the others, and removing it again renumbers them back. Run 1:
# sdb alone is device 0. Run 2: sda is added and becomes device 0, sdb device
# 1; sda's mounted volume at 1 MiB puts its ledger rows at other offsets and
# sizes than sdb's. Run 3: sda is gone, sdb is device 0 again, and the
# server's disk0.img holds sda's bytes. Every block of sdb must be sent
# again: a look-up that trusts sdb's own rows of run 1 at the same position
# skips them and leaves sda's bytes in disk0.img. Under libfaketime (100x).
# Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

# 44 MiB, not a multiple of the 8 MiB block: each disk ends in a short block.
tb_make_disk sdb 44 none 512 61 || exit 1
tb_scenario_setup --keep-snapshots || exit 1
img0=$srv/127.0.0.1/disk0.img

run() { # run N: one transfer, its status and replicas checked; TB_TOTALS: its counters
  echo "run $1: disks $(tb_disks | tr '\n' ' ')"
  tb_counted_run "run $1" "$agent"
  tb_check_replicas "$srv"
  tb_check "run $1: every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
}

run 1
rows1=$(tb_sql "$db" 'SELECT max(ID) FROM T_BLOCK')

# sda: same size, other bytes, a mounted ext4 from 1 MiB to 21 MiB read
# through its snapshot (blocks at 1, 9, 17 MiB), raw blocks from 21 MiB.
tb_make_disk sda 44 dos 512 62 || exit 1
a1=$(tb_add_partition sda 20) || exit 1
tb_mount_volume "$a1" "$TB_WORK/mnt/a" 63 || exit 1
sync
run 2
tb_check "run 2: sda is device 0 and read through its snapshot" \
  grep -q "create snap /dev/datto[0-9]* for /dev/$a1" "$(tb_agent_log "$agent")"
tb_check "run 2: sda's rows on device 0 start at other offsets than sdb's" test "$(tb_sql "$db" \
  "SELECT count(*) FROM T_BLOCK WHERE ID > $rows1 AND DEVNO = 0 AND OFFSET % 8388608 != 0")" -gt 0
rows2=$(tb_sql "$db" 'SELECT max(ID) FROM T_BLOCK')

tb_umount "$TB_WORK/mnt/a" || exit 1
tb_remove_disk sda || exit 1
tb_check "sda is gone" test ! -e /dev/sda -a ! -e /sys/block/sda
tb_check "before run 3, disk0.img holds sda's bytes, not sdb's" \
  bash -c '! cmp -s "$1" "$2"' _ "$(tb_disk_image sdb)" "$img0"
run 3
# Six blocks (five of 8 MiB, one of 4 MiB), none at a position and size that
# a row of run 2 has: each one's newest overlapping row is sda's.
tb_check "run 3 sent all six blocks of sdb again" test "$(tb_sql "$db" \
  "SELECT count(*) FROM T_BLOCK WHERE ID > $rows2 AND DEVNO = 0")" = 6
tb_check "run 3 skipped no block ($TB_TOTALS)" test "$(awk '{ print $4 }' <<<"$TB_TOTALS")" = 0
tb_done
