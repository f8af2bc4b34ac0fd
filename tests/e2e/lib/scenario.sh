# shellcheck shell=bash disable=SC2034
# The set-up every transfer scenario starts from, after tb_init. Disks are
# each scenario's own and may be made before or after it. Sourced by
# testbed.sh.

# tb_scenario_setup [--keep-snapshots] [--no-server] [-- SERVER_OPTS...]
# Sets agent (the agent's directory, $TB_WORK/agent), srv (the server's,
# $TB_WORK/srv) and db (the agent's ledger); installs the agent with the kmod
# double, marks the snapshot module as loaded and starts the server with
# SERVER_OPTS. --keep-snapshots: keep a copy of every snapshot the agent
# reads (tb_keep_snapshots, for tb_check_replicas). --no-server: the scenario
# starts the server itself. Returns 1 when a step fails.
tb_scenario_setup() {
  local keep=0 server=1
  while (($#)); do
    case $1 in
      --keep-snapshots) keep=1 ;;
      --no-server) server=0 ;;
      --) shift; break ;;
      *) _tb_say "tb_scenario_setup: unknown option $1 (server options go after --)"; return 1 ;;
    esac
    shift
  done
  if ((!server && $#)); then
    _tb_say "tb_scenario_setup: server options given with --no-server"; return 1
  fi
  agent=$TB_WORK/agent
  srv=$TB_WORK/srv
  db=$agent/data.db
  tb_install_agent "$agent" || return 1
  if ((keep)); then tb_keep_snapshots "$agent" || return 1; fi
  tb_fake_modules loaded || return 1
  if ((server)); then tb_start_server "$srv" "$@" || return 1; fi
}

# tb_counted_run LABEL AGENT_DIR [tb_run_agent options...]: one run of the
# agent (the options default to --faketime 127.0.0.1), its status and block
# counters printed under LABEL, and the check that it ended with status 0.
# Sets TB_TOTALS ("send N same M diff K", summed over the run's ranges).
tb_counted_run() {
  local label=$1 dir=$2 mark
  shift 2
  (($#)) || set -- --faketime 127.0.0.1
  mark=$(tb_log_mark "$dir")
  tb_run_agent "$dir" "$@"
  TB_TOTALS=$(tb_range_totals "$dir" "$mark")
  echo "$label: status $TB_AGENT_STATUS, $TB_TOTALS"
  tb_check "$label ends with status 0" test "$TB_AGENT_STATUS" = 0
}
