// A stand-in for the snapshot control tool, run as "./tools/dbdctl": records
// "dbdctl ARGS|CWD" in $BF_CALL_LOG, creates the snapshot's device file
// ($BF_DEV_PREFIX<N>) on set-up when $BF_DBDCTL_MAKES_DEVICE is set, removes it
// on destroy, and exits with $BF_STATUS_dbdctl (0 by default).
#pragma once

inline constexpr char kFakeDbdctl[] =
    "#!/bin/sh\n"
    "printf '%s|%s\\n' \"dbdctl $*\" \"$(pwd)\" >> \"$BF_CALL_LOG\"\n"
    "case \"$1\" in\n"
    "  setup-snapshot) if [ -n \"$BF_DBDCTL_MAKES_DEVICE\" ]; then : > \"$BF_DEV_PREFIX$6\"; fi ;;\n"
    "  destroy) rm -f \"$BF_DEV_PREFIX$2\" ;;\n"
    "esac\n"
    "exit ${BF_STATUS_dbdctl:-0}\n";
