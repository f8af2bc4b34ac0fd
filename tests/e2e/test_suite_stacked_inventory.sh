#!/usr/bin/env bash
# Block devices named dm-N, mdN and zramN are no disks: their bytes live on
# member disks or in memory. With such entries in /sys/block (a dm device,
# an md array and a zram device of several GiB each), query_disk_size and
# query_disk_total_bytes list only the real disks, and a transfer numbers
# and copies only them. Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

tb_make_disk sdx 1024 dos || exit 1 # sparse: 1 GiB
tb_make_disk sdy 40 none 512 131 || exit 1
tb_stacked_entry dm-7 3072 && tb_stacked_entry md127 3072 && tb_stacked_entry zram0 5120 || exit 1
ls /sys/block
tb_scenario_setup || exit 1

tb_run_agent "$agent" query_disk_size
echo "query_disk_size: $(tr '\n' ' ' <"$agent/agent.out")"
tb_check "query_disk_size exits 0" test "$TB_AGENT_STATUS" = 0
tb_check "query_disk_size: sdx 1 GiB, sdy 0 GiB, nothing else" test "$(tr '\n' ' ' <"$agent/agent.out")" = "1 0 "
tb_run_agent "$agent" query_disk_total_bytes
echo "query_disk_total_bytes: $(cat "$agent/agent.out")"
tb_check "query_disk_total_bytes exits 0" test "$TB_AGENT_STATUS" = 0
tb_check "query_disk_total_bytes: 1 GiB" test "$(cat "$agent/agent.out")" = 1073741824

# A transfer (sdx, 1 GiB of holes, removed first to keep it short).
tb_remove_disk sdx || exit 1
tb_run_agent "$agent" --faketime 127.0.0.1
tb_check "transfer ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "one image on the server" test "$(ls "$srv/127.0.0.1" | grep '\.img$' | tr '\n' ' ')" = "disk0.img "
tb_check_replicas "$srv"
tb_done
