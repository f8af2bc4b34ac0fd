#!/usr/bin/env bash
# Drives without a medium beside a real disk, under libfaketime (100x): sdv
# has size 0, sdw cannot be opened (ENXIO, like an empty card reader). Both
# are marked offline. Run 1, without skip_offline_enabled: the run ends with
# status 1 as it always did for a disk it cannot read. Run 2, with
# "skip_offline_enabled": true: they are skipped, sdx (device 2) is copied
# and the run ends 0. Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

tb_make_disk sdv 0 none 2>/dev/null || exit 1 # losetup warns about the empty file
tb_make_empty_drive sdw || exit 1
tb_make_disk sdx 40 dos 512 121 || exit 1
x1=$(tb_add_partition sdx 16) || exit 1
tb_mount_volume "$x1" "$TB_WORK/mnt/a" 122 || exit 1
sync
tb_check "the disks in order: sdv sdw sdx" test "$(tb_disks | tr '\n' ' ')" = "sdv sdw sdx "
tb_scenario_setup --keep-snapshots || exit 1

offline_lines() { # MARK: both drives named offline since MARK
  local text
  text=$(tb_log_since "$agent" "$1")
  grep -qF "disk /dev/sdv has no medium (size 0): marked offline" <<<"$text" &&
    grep -qF "disk /dev/sdw has no medium (No such device or address): marked offline" <<<"$text"
}

mark=$(tb_log_mark "$agent")
tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "run 1 ends with status 1" test "$TB_AGENT_STATUS" = 1
tb_check "run 1 marks sdv and sdw offline" offline_lines "$mark"

echo '{ "skip_offline_enabled": true }' >"$agent/user.json"
mark=$(tb_log_mark "$agent")
tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "run 2 (skip_offline_enabled) ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "run 2 marks sdv and sdw offline" offline_lines "$mark"
tb_check "run 2 skips both" test "$(tb_log_count "$agent" "$mark" "skip offline disk")" = 2
tb_check "run 2 read sdx's volume through a snapshot" \
  grep -q "create snap /dev/datto[0-9]* for /dev/$x1\$" "$(tb_agent_log "$agent")"
tb_check "only sdx (device 2) has an image" \
  test "$(ls "$srv/127.0.0.1" | grep '\.img$' | tr '\n' ' ')" = "disk2.img "
tb_expected_image sdx "$TB_WORK/expected.img" || exit 1
tb_check "replica disk2.img equals /dev/sdx" \
  tb_compare_image "$TB_WORK/expected.img" "$srv/127.0.0.1/disk2.img"
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
tb_done
