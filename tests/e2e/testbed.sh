#!/usr/bin/env bash
# End-to-end testbed: runs a scenario in private mount, network and PID
# namespaces where chosen loop devices look like ordinary disks (sdx, nvme9n1)
# to lsblk, fdisk and the agent, with a private /dev, a faked /sys/block and a
# faked /proc/modules. Nothing is created on the host's /dev or mount table;
# the only host-wide objects are the loop devices, which are detached on exit
# (and by `testbed.sh gc` after a run that was killed).
#
# As a library:   source testbed.sh; tb_init "$@"; tb_scenario_setup ...
# As a command:   testbed.sh check | gc | shell [CMD...]
# The helpers live in lib/, one concern per file; see README.md beside this
# file.

# Variables such as TB_AGENT_STATUS are results for the calling scenario.
# shellcheck disable=SC2034,SC2120
TB_E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TB_LIB="$TB_E2E_DIR/testbed.sh"
TB_FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
TB_SKIP=77

# In dependency order, although only top-level assignments run at source time.
for _tb_part in base namespace disks content snapshots stacked processes checks agent_log verify fleet scenario commands; do
  # shellcheck source=/dev/null
  source "$TB_E2E_DIR/lib/$_tb_part.sh" || { echo "testbed: cannot load lib/$_tb_part.sh" >&2; exit 1; }
done
unset _tb_part

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  _tb_main "$@"
fi
