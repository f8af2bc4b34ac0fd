#!/usr/bin/env bash
# Images are never shortened by a transfer: a disk removed (the next disk
# takes its device number and a longer image) or a disk that shrank leaves
# stale bytes past the real end. verify reports the size difference and
# --fix-size mends it; the replicas then pass both verifies. Under
# libfaketime (100x). Exit 77 when the testbed cannot run here.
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
  tb_check "$1: verify --fix-size truncates and passes" test "$status" = 0
  tb_check "$1: the image is as long as the disk" test "$(stat -c %s "$img0")" = "$(blockdev --getsize64 /dev/sdb)"
  tb_check "$1: replica disk0.img equals /dev/sdb" tb_compare_image "$(tb_disk_image sdb)" "$img0"
  tb_check_verified "$1, after --fix-size" "$agent" "$srv" 127.0.0.1
}

tb_remove_disk sda || exit 1
run "run 2 (sda removed: sdb is device 0)"
fix_size_and_check "sda removed" $((16 * MiB))

# sdb shrinks to 24 MiB with the same first bytes: nothing needs sending, but
# the manifest no longer lists what lies past its end.
tb_remove_disk sdb || exit 1
tb_make_disk sdb 24 none 512 97 || exit 1
run "run 3 (sdb shrank)"
fix_size_and_check "sdb shrank" $((8 * MiB))
tb_done
