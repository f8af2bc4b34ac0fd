#!/usr/bin/env bash
# The agent started under a German locale (LANG and LC_ALL de_DE.UTF-8), as a
# service manager or an operator's shell may start it, under libfaketime
# (100x). fdisk then prints German headings ("Gerät", "Anfang"), so an agent
# whose tools inherit the locale finds no partition, cannot place the
# mounted volume and reads it live. The tools must answer in the C locale:
# the volume is found and read through its snapshot, the run ends 0 and the
# replica equals the disk with the volume as its snapshot froze it.
# Exit 77 when the testbed cannot run here or de_DE.UTF-8 is not installed.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"

de=$(locale -a 2>/dev/null | grep -i -m1 '^de_DE\.utf-\?8$')
if [[ -z $de ]]; then
  echo "skip: locale de_DE.UTF-8 not generated (run scripts/setup.sh)"; exit "$TB_SKIP"
fi

tb_make_disk sdx 48 dos 512 81 || exit 1
p1=$(tb_add_partition sdx 20) && p2=$(tb_add_partition sdx rest) || exit 1
tb_fill_mixed "/dev/$p2" 82 || exit 1
tb_mount_volume "$p1" "$TB_WORK/mnt/a" 83 || exit 1
sync

# The premise: under this locale fdisk's listing is German.
german=$(LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 fdisk --bytes -l /dev/sdx)
echo "$german"
tb_check "fdisk speaks German under de_DE.UTF-8" \
  bash -c 'grep -q "^Einheiten:" <<<"$1" && grep -q "^Gerät .*Anfang" <<<"$1" && ! grep -q "^Device" <<<"$1"' \
  _ "$german"

tb_scenario_setup --keep-snapshots || exit 1
LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 tb_run_agent "$agent" --faketime 127.0.0.1
log=$(tb_agent_log "$agent")
tb_check "run ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "the agent ran under de_DE.UTF-8 and gave its tools LC_ALL=C" \
  grep -qx "LANG=de_DE.UTF-8 LC_ALL=C" "$TB_WORK/dbdctl.env"
tb_check "the volume was snapshotted" grep -q "^setup-snapshot .* /dev/$p1 " "$TB_WORK/dbdctl.calls"
tb_check "the volume was read through its snapshot" \
  grep -q "create snap /dev/datto[0-9]* for /dev/$p1\$" "$log"
tb_check "no volume was read live" bash -c '! grep -q "read live" "$1"' _ "$log"
tb_check_replicas "$srv"
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
tb_done
