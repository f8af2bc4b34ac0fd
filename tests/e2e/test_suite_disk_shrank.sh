#!/usr/bin/env bash
# Images are never shortened by a transfer: a disk removed (the next disk
# takes its device number and a longer image) or a disk that shrank leaves
# stale bytes past the real end. verify reports the size difference and
# --fix-size mends it; the replicas then pass both verifies. The removed
# disk's last image, which no disk of the manifest names any more, is
# reported (status 1) and kept until the operator deletes it. Finally the
# remaining disk loses its medium: verify skips its size (its rows, which
# may lie past an earlier end, are left out) and --fix-size leaves its image
# whole. Under libfaketime (100x). Exit 77 when the testbed
# cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

MiB=1048576
tb_make_disk sda 48 none 512 96 || exit 1
tb_make_disk sdb 32 none 512 97 || exit 1
tb_scenario_setup || exit 1
img0=$srv/127.0.0.1/disk0.img

run() {
  tb_run_agent "$agent" --faketime 127.0.0.1
  tb_check "$1 ends with status 0" test "$TB_AGENT_STATUS" = 0
}

run "run 1 (sda, sdb)"
tb_check_replicas "$srv"
tb_check_verified "run 1" "$agent" "$srv" 127.0.0.1

fix_size_and_check() { # LABEL BYTES: verify reports BYTES too many, --fix-size mends
  tb_verify "$agent" "$srv" 127.0.0.1
  local status=$?
  tb_check "$1: verify fails with status 1" test "$status" = 1
  tb_check "$1: the image is $2 bytes too long" grep -q "devno=0 .*size_check=longer_by=$2\$" "$TB_WORK/verify.out"
  tb_verify "$agent" "$srv" 127.0.0.1 --fix-size
  status=$?
  tb_check "$1: verify --fix-size truncates and passes (status $status)" test "$status" = "${3:-0}"
  tb_check "$1: the image is as long as the disk" test "$(stat -c %s "$img0")" = "$(blockdev --getsize64 /dev/sdb)"
  tb_check "$1: replica disk0.img equals /dev/sdb" tb_compare_image "$(tb_disk_image sdb)" "$img0"
}

tb_remove_disk sda || exit 1
run "run 2 (sda removed: sdb is device 0)"
# disk1.img, sdb's image of run 1, is named by no disk of the manifest now.
img1=$srv/127.0.0.1/disk1.img
fix_size_and_check "sda removed" $((16 * MiB)) 1
tb_check "sda removed: disk1.img is reported as not in the manifest" grep -qx \
  "unlisted image=disk1.img size=$((32 * MiB)): no disk of the manifest has devno=1; kept" "$TB_WORK/verify.out"
tb_check "sda removed: the total counts it" test "$(tb_verify_total unlisted_images)" = 1
tb_check "sda removed: verify kept disk1.img whole" test "$(stat -c %s "$img1")" = $((32 * MiB))
rm "$img1"
tb_check_verified "sda removed, after --fix-size and removing disk1.img" "$agent" "$srv" 127.0.0.1

# sdb shrinks to 24 MiB with the same first bytes: nothing needs sending, but
# the manifest no longer lists what lies past its end.
tb_remove_disk sdb || exit 1
tb_make_disk sdb 24 none 512 97 || exit 1
run "run 3 (sdb shrank)"
fix_size_and_check "sdb shrank" $((8 * MiB))
tb_check_verified "sdb shrank, after --fix-size" "$agent" "$srv" 127.0.0.1

# sdb loses its medium (size 0, offline): its replica is all that is left.
cp "$img0" "$TB_WORK/sdb-replica.img"
tb_remove_disk sdb || exit 1
tb_make_disk sdb 0 none 2>/dev/null || exit 1 # losetup warns about the empty file
echo '{ "skip_offline_enabled": true }' >"$agent/user.json"
run "run 4 (sdb offline)"
tb_verify "$agent" "$srv" 127.0.0.1 --deep --fix-size
status=$?
tb_check "sdb offline: verify --deep --fix-size passes (status $status)" test "$status" = 0
tb_check "sdb offline: its size is not checked" grep -q "devno=0 .*size_check=skipped_offline\$" "$TB_WORK/verify.out"
tb_check "sdb offline: the manifest says so" grep -qF '"path":"/dev/sdb","size":0,"offline":true}' \
  "$TB_WORK/manifest.jsonl"
tb_check "sdb offline: --fix-size left its image whole" cmp "$TB_WORK/sdb-replica.img" "$img0"
[[ $status == 0 ]] || cat "$TB_WORK/verify.out"
tb_done
