#!/usr/bin/env bash
# The agent's address changes between runs (a DHCP renewal, another route, a
# NAT): the server files its blocks under the new address while the agent's
# ledger, keyed by the server's address, says they were sent. Run 2 still
# ends 0 with an image that holds only what changed; verify against the new
# address names the missing blocks, the agent forgets them, and run 3 makes
# the new replica whole. Under libfaketime (100x).
# Exit 77 when the testbed cannot run here.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

MiB=1048576
tb_make_disk sdx 48 none 512 94 || exit 1
tb_scenario_setup || exit 1

run() { tb_counted_run "$1" "$agent"; }

run "run 1 from 127.0.0.1"
tb_check_verified "run 1" "$agent" "$srv" 127.0.0.1

# The same server address, another source: the local route now picks 127.0.0.9.
ip addr add 127.0.0.9/32 dev lo || exit 1
ip route replace local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.9 || exit 1
tb_fill_mixed /dev/sdx 95 17 1 || exit 1 # one block changes
run "run 2 from 127.0.0.9"
tb_check "run 2 wrote into the new address's directory" test -f "$srv/127.0.0.9/disk0.img"
tb_verify "$agent" "$srv" 127.0.0.9 --repair-list "$TB_WORK/repair.jsonl"
status=$?
tb_check "verify against 127.0.0.9 fails with status 1" test "$status" = 1
tb_check "verify names the five blocks the new directory lacks" test "$(tb_verify_total missing)" = 5
tb_check "repair list holds those five positions" test "$(grep -c '"type":"block"' "$TB_WORK/repair.jsonl")" = 5
(cd "$agent" && ./blockferry forget "$TB_WORK/repair.jsonl") || tb_check "forget succeeds" false
run "run 3 from 127.0.0.9"
tb_check "run 3 sent exactly the five missing blocks" test "$(awk '{ print $2 + $6 }' <<<"$TB_TOTALS")" = 5
tb_check "the new replica equals the disk" tb_compare_image "$(tb_disk_image sdx)" "$srv/127.0.0.9/disk0.img"
tb_check_verified "run 3" "$agent" "$srv" 127.0.0.9
tb_done
