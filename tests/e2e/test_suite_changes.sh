#!/usr/bin/env bash
# Content changing A -> B -> A across three runs, under libfaketime (100x):
# run 2 must send exactly the two blocks that changed, and run 3 must send
# them again although the ledger holds an acknowledged row with their current
# hash (from run 1): the server holds B there, so skipping them would leave a
# wrong replica behind a run that ends with status 0.
# Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

MiB=$TB_MiB
tb_make_disk sdx 64 none 512 61 || exit 1 # 8 blocks of 8 MiB
tb_scenario_setup || exit 1
img=$srv/127.0.0.1/disk0.img

# The changes: 3 MiB from 9 MiB (block 1) and 1 MiB from 40 MiB (block 5).
save_a() { dd if=/dev/sdx of="$TB_WORK/a.$1" bs=1M skip="$1" count="$2" status=none; }
put() { dd if="$1" of=/dev/sdx bs=1M seek="$2" conv=notrunc,fsync status=none; }
changed_rows() { # offset:size:ack of the rows at the changed blocks, oldest first
  tb_sql "$db" "SELECT group_concat((OFFSET / $MiB) || ':' || ACK, ' ') FROM
    (SELECT OFFSET, ACK FROM T_BLOCK WHERE OFFSET IN ($((8 * MiB)), $((40 * MiB))) ORDER BY OFFSET, ID)"
}

run() { # run LABEL EXPECTED_TOTALS
  local mark
  mark=$(tb_log_mark "$agent")
  tb_run_agent "$agent" --faketime 127.0.0.1
  echo "$1: status $TB_AGENT_STATUS, $(tb_range_totals "$agent" "$mark")"
  tb_check "$1 ends with status 0" test "$TB_AGENT_STATUS" = 0
  tb_check "$1: $2" test "$(tb_range_totals "$agent" "$mark")" = "$2"
  tb_check "$1: image equals the disk" tb_compare_image "$(tb_disk_image sdx)" "$img"
  tb_check "$1: every row acknowledged" test "$(tb_unacked "$db")" = 0
}

save_a 9 3 && save_a 40 1 || exit 1
run "run 1 (A)" "send 8 same 0 diff 0"

head -c $((3 * MiB)) /dev/urandom >"$TB_WORK/b.9" && head -c "$MiB" /dev/urandom >"$TB_WORK/b.40"
put "$TB_WORK/b.9" 9 && put "$TB_WORK/b.40" 40 || exit 1
run "run 2 (B)" "send 0 same 6 diff 2"

put "$TB_WORK/a.9" 9 && put "$TB_WORK/a.40" 40 || exit 1
run "run 3 (A again)" "send 0 same 6 diff 2"
tb_check "ledger: three acknowledged rows at each changed block" \
  test "$(changed_rows)" = "8:1 8:1 8:1 40:1 40:1 40:1"
tb_done
