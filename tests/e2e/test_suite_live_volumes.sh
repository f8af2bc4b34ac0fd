#!/usr/bin/env bash
# Mounted, writable volumes that cannot be placed on the disks as snapshot
# pieces, under libfaketime (100x): a striped logical volume over sdx2 and
# sdy1, a dm-crypt device on sdx2, a linear volume with one segment on sdx2
# and one on an md array of no replicated disk, an md array on sdx1, a
# linear volume on an md array on sdx1, and a partition missing from its
# disk's table. Their bytes are read live with the disks; nothing writes to
# them meanwhile, so the replicas still equal the disks. Run 1: each is named
# at start and at the end, and the run ends with status 1. Run 2, with
# "allow_live_volumes": true: status 0, each still named. An md array on sdx1
# mounted read-only cannot change while read: it is named once and never
# counted as read live. An md array with no replicated member is left out.
# Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"
[[ -x ${BF_SEGMENT_FILE_EXE:-} ]] || { echo "skip: no e2e_segment_file (libfuse3)"; exit "$TB_SKIP"; }

tb_make_disk sdx 72 dos 512 101 || exit 1
x1=$(tb_add_partition sdx 8) && x2=$(tb_add_partition sdx 40) && x3=$(tb_add_partition sdx rest) || exit 1
tb_make_disk sdy 32 gpt 512 102 || exit 1
y1=$(tb_add_partition sdy rest) || exit 1
tb_fill_mixed "/dev/$x1" 103 || exit 1
tb_stacked_entry md127 16 || exit 1 # a physical volume on an md array of no replicated disk
tb_stacked_entry md126 16 "$x1" || exit 1 # an md array on sdx1 with a file system
tb_stacked_entry md125 16 "$x1" || exit 1 # the same, mounted read-only
tb_stacked_entry md124 16 "$x1" || exit 1 # a physical volume on an md array on sdx1
tb_stacked_entry md123 16 || exit 1 # an md array of no replicated disk, mounted

tb_lvm pvcreate "/dev/$x2" "/dev/$y1" /dev/md127 /dev/md124 >/dev/null &&
  tb_lvm vgcreate -s 1m vgt "/dev/$x2" "/dev/$y1" /dev/md127 /dev/md124 >/dev/null &&
  tb_lvm lvcreate --type striped -i 2 -I 64k -l 8 -n stripes vgt "/dev/$x2" "/dev/$y1" >/dev/null &&
  tb_lvm lvcreate -l 8 -n secret vgt "/dev/$x2" >/dev/null &&
  tb_lvm lvcreate -l 4 -n half vgt "/dev/$x2" >/dev/null &&
  tb_lvm lvextend -l +4 vgt/half /dev/md127 >/dev/null &&
  tb_lvm lvcreate -l 8 -n onmd vgt /dev/md124 >/dev/null || exit 1
tb_lvm lvs --units b -o lv_name,segtype,seg_size,seg_pe_ranges vgt
stripes=$(tb_lv_activate vgt/stripes) && secret=$(tb_lv_activate vgt/secret) &&
  half=$(tb_lv_activate vgt/half) && onmd=$(tb_lv_activate vgt/onmd) || exit 1
# The secret volume stands for a dm-crypt device on the same extents.
read -r _ len _ dev off <"$TB_WORK/stacked/$secret/table"
tb_dm_table "$secret" "0 $len crypt aes-xts-plain64 $(printf '0%.0s' {1..64}) 0 $dev $off" || exit 1
for d in "$stripes" "$secret" "$half" "$onmd"; do echo "$d: $(tr '\n' ';' <"$TB_WORK/stacked/$d/table")"; done
# The emulation itself: the striped volume's first 64 KiB chunk lies at
# sdx2's extent 0, its second at sdy1's extent 0 (1 MiB into each).
chunks_interleave() {
  local k=$((64 * 1024)) x y
  x=$(($(<"/sys/block/sdx/$x2/start") * 512 + TB_MiB)) y=$(($(<"/sys/block/sdy/$y1/start") * 512 + TB_MiB))
  head -c $((2 * k)) /dev/urandom | dd of="/dev/$stripes" bs=$k oflag=direct status=none || return 1
  cmp -s -n $k <(dd if="/dev/$stripes" bs=$k count=1 iflag=direct status=none) \
    <(dd if="$(tb_disk_image sdx)" bs=$k skip=$x iflag=skip_bytes count=1 status=none) &&
    cmp -s -n $k <(dd if="/dev/$stripes" bs=$k skip=1 count=1 iflag=direct status=none) \
      <(dd if="$(tb_disk_image sdy)" bs=$k skip=$y iflag=skip_bytes count=1 status=none)
}
tb_check "the striped volume's chunks alternate between sdx2 and sdy1" chunks_interleave

declare -A why=(
  [$stripes]="a device-mapper striped device"
  [$secret]="a device-mapper crypt device"
  [$half]="some of its segments lie on devices that are not replicated"
  [md126]="an md array"
  [$onmd]="it lies on /dev/md124, which is stacked on replicated disks"
  [$x3]="not a partition of /dev/sdx"
)
for v in "${!why[@]}"; do
  tb_mount_volume "$v" "$TB_WORK/mnt/$v" "${#v}7" || exit 1
done
tb_unlist_partition sdx 3 || exit 1 # sdx3 stays mounted, its table entry is gone
tb_mount_volume md125 "$TB_WORK/mnt/md125" 127 && mount -o remount,ro "$TB_WORK/mnt/md125" || exit 1
tb_mount_volume md123 "$TB_WORK/mnt/md123" 123 || exit 1
sync
tb_check "fdisk no longer lists /dev/$x3" bash -c '! fdisk -l /dev/sdx | grep -q "^/dev/$1 "' _ "$x3"

tb_scenario_setup || exit 1
live_lines_ok() { # MARK: each volume named at start and at the end of the run
  local v mp n=0 text
  text=$(tb_log_since "$agent" "$1")
  for v in "${!why[@]}"; do
    mp=$TB_WORK/mnt/$v
    grep -qF "volume /dev/$v mounted at $mp cannot be snapshotted (${why[$v]}): its bytes are read live with its disks" <<<"$text" &&
      grep -qF "volume /dev/$v mounted at $mp was read live, without a snapshot (${why[$v]})" <<<"$text" ||
      { echo "missing the lines for /dev/$v (${why[$v]})"; n=$((n + 1)); }
  done
  grep -qF "volume /dev/md125 mounted at $TB_WORK/mnt/md125 cannot be snapshotted (an md array); it is read-only everywhere and read with its disks" <<<"$text" ||
    { echo "missing the line for /dev/md125 (read-only)"; n=$((n + 1)); }
  grep -q "volume /dev/md125 .*read live" <<<"$text" && { echo "/dev/md125 called read live"; n=$((n + 1)); }
  grep -qF "volume /dev/md123 mounted at $TB_WORK/mnt/md123 left out: it lies on no replicated disk" <<<"$text" ||
    { echo "missing the line for /dev/md123 (on no replicated disk)"; n=$((n + 1)); }
  grep -q "volume /dev/md123 .*read live" <<<"$text" && { echo "/dev/md123 called read live"; n=$((n + 1)); }
  ((n == 0))
}

mark=$(tb_log_mark "$agent")
TB_AGENT_TIMEOUT=180 tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "run 1 ends with status 1" test "$TB_AGENT_STATUS" = 1
tb_check "run 1 names each volume read live, at start and at the end, md125 as read-only, md123 as left out" \
  live_lines_ok "$mark"
tb_check "run 1 counts six volumes read live" test "$(tb_log_count "$agent" "$mark" \
  "transfer finished with 6 volume\(s\) read live, without a snapshot; exit status 1")" = 1
tb_check "run 1 made no snapshot" test ! -s "$TB_WORK/dbdctl.calls"
tb_check "run 1 did not log success" test "$(tb_log_count "$agent" "$mark" "finish_if_done.*all done")" = 0
tb_check "run 1: two images on the server" \
  test "$(ls "$srv/127.0.0.1" | grep '\.img$' | tr '\n' ' ')" = "disk0.img disk1.img "
tb_check_replicas "$srv"

echo '{ "allow_live_volumes": true }' >"$agent/user.json"
mark=$(tb_log_mark "$agent")
TB_AGENT_TIMEOUT=180 tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "run 2 (allow_live_volumes) ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "run 2 still names each volume read live, md125 as read-only, md123 as left out" live_lines_ok "$mark"
tb_check "run 2 logs no failing status" test "$(tb_log_count "$agent" "$mark" "exit status 1")" = 0
tb_check_replicas "$srv"
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
tb_done
