#!/usr/bin/env bash
# A mounted linear logical volume of four segments on three disks, under
# libfaketime (100x): two segments on sdx2 with another volume's extents
# between them, the third on sdy1 (a disk of 4096-byte sectors), the fourth
# on sdz, a whole disk used as a physical volume. The volume is real LVM
# metadata (lvm2); its activation is emulated (lib/stacked.sh) so that its
# ext4 lives in the disks' extents. The agent must snapshot dm-0 once, read
# each segment of the snapshot onto its place on its disk and number only
# sdx, sdy and sdz as disks: the replicas equal the disks with the volume's
# extents as the snapshot froze them. Run 2: the snapshot cannot be made; it
# is tried once, each of the four pieces is named not replicated and the run
# ends with status 1. Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"
[[ -x ${BF_SEGMENT_FILE_EXE:-} ]] || { echo "skip: no e2e_segment_file (libfuse3)"; exit "$TB_SKIP"; }

tb_make_disk sdx 64 dos 512 91 || exit 1
x1=$(tb_add_partition sdx 8) && x2=$(tb_add_partition sdx 40) && x3=$(tb_add_partition sdx rest) || exit 1
tb_make_disk sdy 32 gpt 4096 92 || exit 1
y1=$(tb_add_partition sdy rest) || exit 1
tb_make_disk sdz 16 none 512 96 || exit 1
tb_fill_mixed "/dev/$x1" 93 && tb_fill_mixed "/dev/$x3" 94 || exit 1

# 1 MiB extents from 1 MiB into each physical volume: data takes sdx2's
# extents 0-5, other 6-9, data again 10-15, then sdy1's extents 0-4 and
# sdz's 0-2. On the disks: sdx 10-16 and 20-26 MiB, sdy 2-7 MiB, sdz 1-4 MiB.
# Sector sizes 512 and 4096 in one group need allow_mixed_block_sizes, as on
# any system.
tb_lvm pvcreate "/dev/$x2" "/dev/$y1" /dev/sdz >/dev/null &&
  tb_lvm vgcreate --config 'devices { allow_mixed_block_sizes = 1 }' -s 1m vgt \
    "/dev/$x2" "/dev/$y1" /dev/sdz >/dev/null &&
  tb_lvm lvcreate -l 6 -n data vgt "/dev/$x2" >/dev/null && tb_lvm lvcreate -l 4 -n other vgt "/dev/$x2" >/dev/null &&
  tb_lvm lvextend -l +6 vgt/data "/dev/$x2" >/dev/null && tb_lvm lvextend -l +5 vgt/data "/dev/$y1" >/dev/null &&
  tb_lvm lvextend -l +3 vgt/data /dev/sdz >/dev/null || exit 1
tb_lvm lvs --units b -o lv_name,seg_start,seg_size,seg_pe_ranges vgt
dm=$(tb_lv_activate vgt/data) || exit 1
echo "vgt/data is $dm, table:"; cat "$TB_WORK/stacked/$dm/table"
mnt=$TB_WORK/mnt/data
tb_mount_volume "$dm" "$mnt" 95 || exit 1
head -c $((9 * TB_MiB)) /dev/urandom >"$mnt/bulk.bin" || exit 1
sync

# The emulation itself: lsblk sees an lvm child of both physical volumes,
# and the file system's bytes are in the disks' extents, in segment order.
lsblk_out=$(lsblk -r -n -o NAME,KNAME,TYPE,MOUNTPOINT)
echo "$lsblk_out"
tb_check "lsblk: $dm is a mounted lvm volume" grep -qx "vgt-data $dm lvm $mnt" <<<"$lsblk_out"
tb_check "lsblk: $dm is a child of $x2, $y1 and sdz" \
  test "$(lsblk -r -n -o KNAME "/dev/$x2" "/dev/$y1" /dev/sdz | grep -cx "$dm")" = 3
extents_are_the_volume() {
  local rc
  fsfreeze -f "$mnt" || return 1
  {
    dd if="$(tb_disk_image sdx)" bs=1M skip=10 count=6 status=none
    dd if="$(tb_disk_image sdx)" bs=1M skip=20 count=6 status=none
    dd if="$(tb_disk_image sdy)" bs=1M skip=2 count=5 status=none
    dd if="$(tb_disk_image sdz)" bs=1M skip=1 count=3 status=none
  } | cmp - <(dd if="/dev/$dm" iflag=direct bs=1M status=none) # the device, not its page cache
  rc=$?
  fsfreeze -u "$mnt"
  return $rc
}
tb_check "the disks' extents hold $dm byte for byte" extents_are_the_volume

tb_scenario_setup --keep-snapshots || exit 1
TB_AGENT_TIMEOUT=180 tb_run_agent "$agent" --faketime 127.0.0.1
log=$(tb_agent_log "$agent")
majmin=$(<"$TB_WORK/stacked/$dm/majmin")
tb_check "run ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "the agent asked for the table of $dm ($majmin)" \
  grep -qx "table -j ${majmin%:*} -m ${majmin#*:}" "$TB_WORK/dmsetup.calls"
tb_check "one snapshot, of /dev/$dm" \
  test "$(grep '^setup-snapshot' "$TB_WORK/dbdctl.calls" | sed 's/.* \(\/dev\/[^ ]*\) .*/\1/' | tr '\n' ' ')" = "/dev/$dm "
tb_check "$dm read through its snapshot" grep -q "create snap /dev/datto[0-9]* for /dev/$dm\$" "$log"
tb_check "no volume read live" bash -c '! grep -q "read live\|cannot be snapshotted" "$1"' _ "$log"
tb_check "three images on the server: no disk for $dm" \
  test "$(ls "$srv/127.0.0.1" | grep '\.img$' | tr '\n' ' ')" = "disk0.img disk1.img disk2.img "
tb_check_replicas "$srv"
volume_from_replicas_is_clean() {
  {
    dd if="$srv/127.0.0.1/disk0.img" bs=1M skip=10 count=6 status=none
    dd if="$srv/127.0.0.1/disk0.img" bs=1M skip=20 count=6 status=none
    dd if="$srv/127.0.0.1/disk1.img" bs=1M skip=2 count=5 status=none
    dd if="$srv/127.0.0.1/disk2.img" bs=1M skip=1 count=3 status=none
  } >"$TB_WORK/assembled.img" && e2fsck -fn "$TB_WORK/assembled.img" >/dev/null &&
    cmp -s "$TB_WORK/assembled.img" "$TB_WORK/kept/$dm.img"
}
tb_check "the volume assembled from the replicas is its snapshot, a clean ext4" volume_from_replicas_is_clean
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0

mark=$(tb_log_mark "$agent")
calls=$(grep -c '^setup-snapshot' "$TB_WORK/dbdctl.calls")
DBDCTL_FAIL_SETUP=1 TB_AGENT_TIMEOUT=180 tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "run 2 (no snapshot possible) ends with status 1" test "$TB_AGENT_STATUS" = 1
tb_check "run 2 tried the snapshot once" \
  test "$(grep -c '^setup-snapshot' "$TB_WORK/dbdctl.calls")" = $((calls + 1))
pieces_named() {
  local text piece n=0
  text=$(tb_log_since "$agent" "$mark")
  for piece in "0 10485760 6291456" "0 20971520 6291456" "1 2097152 5242880" "2 1048576 3145728"; do
    set -- $piece
    grep -q "not replicated: disk $1, /dev/$dm from disk offset $2, $3 bytes" <<<"$text" ||
      { echo "no line for disk $1 offset $2"; n=$((n + 1)); }
  done
  ((n == 0))
}
tb_check "run 2 names each piece of $dm not replicated" pieces_named
tb_done
