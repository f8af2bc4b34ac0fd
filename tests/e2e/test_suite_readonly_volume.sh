#!/usr/bin/env bash
# Volumes mounted read-only, under libfaketime (100x). sdx1: the file system
# itself is read-only (remounted ro). sdx3: its only mount is bound
# read-only while the file system stays writable. Both are read-only
# everywhere: read directly, without a snapshot (a read-only file system
# could not hold the snapshot's copy-on-write file anyway). sdx2: mounted
# read-write and also bound read-only elsewhere: it can still change, so it
# is read through a snapshot. sdx4 (when mkfs.btrfs is here): a btrfs mounted
# read-only, which mountinfo lists under an anonymous device number (0:NN),
# not its partition's: matched by its source device, it is read directly too.
# The run ends 0 and the replica equals the disk (sdx2 as its snapshot froze
# it). Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

tb_make_disk sdx 96 dos 512 111 || exit 1
x1=$(tb_add_partition sdx 16) && x2=$(tb_add_partition sdx 16) && x3=$(tb_add_partition sdx 16) || exit 1
read_only=("$x1" "$x3")
if command -v mkfs.btrfs >/dev/null; then
  x4=$(tb_add_partition sdx rest) && mkfs.btrfs -q --mixed "/dev/$x4" >/dev/null &&
    tb_mount "/dev/$x4" "$TB_WORK/mnt/d" -o ro || exit 1
  read_only+=("$x4")
else
  echo "no mkfs.btrfs: the read-only btrfs is left out"
fi
mnt=$TB_WORK/mnt
tb_mount_volume "$x1" "$mnt/a" 112 && mount -o remount,ro "$mnt/a" || exit 1
tb_mount_volume "$x2" "$mnt/b" 113 && tb_mount "$mnt/b" "$mnt/b-ro" --bind &&
  mount -o remount,bind,ro "$mnt/b-ro" || exit 1
tb_mount_volume "$x3" "$mnt/c" 114 && mount -o remount,bind,ro "$mnt/c" || exit 1
sync
grep " $mnt/" /proc/self/mountinfo
tb_check "mounts: $x1 read-only as a file system, $x3 only by its mount" bash -c '
  grep -Eq " $1/a ro,.* ro(,|\$)" /proc/self/mountinfo && grep -Eq " $1/c ro,.* rw(,|\$)" /proc/self/mountinfo
  ' _ "$mnt"

tb_scenario_setup --keep-snapshots || exit 1
TB_AGENT_TIMEOUT=180 tb_run_agent "$agent" --faketime 127.0.0.1
log=$(tb_agent_log "$agent")
tb_check "run ends with status 0" test "$TB_AGENT_STATUS" = 0
for p in "${read_only[@]}"; do
  tb_check "$p read directly" \
    grep -q "volume /dev/$p is mounted read-only everywhere: read directly, without a snapshot" "$log"
  tb_check "no snapshot of $p" bash -c '! grep -q " /dev/$1 " "$2"' _ "$p" "$TB_WORK/dbdctl.calls"
done
tb_check "$x2 (read-only in one place only) read through a snapshot" \
  grep -q "create snap /dev/datto[0-9]* for /dev/$x2\$" "$log"
tb_check "$x2 not called read-only" bash -c '! grep -q "volume /dev/$1 is mounted read-only" "$2"' _ "$x2" "$log"
tb_check "nothing read live" bash -c '! grep -q "read live" "$1"' _ "$log"
tb_check_replicas "$srv"
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
tb_done
