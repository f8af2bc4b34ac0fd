# shellcheck shell=bash disable=SC2016,SC2034,SC2120
# The processes a scenario runs: blockferry-server on the private loopback
# and the agent from its own directory, optionally under libfaketime. Start,
# stop and wait all poll with tb_wait_for. Sourced by testbed.sh.

TB_PORT=3389

_tb_port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$TB_PORT") 2>/dev/null; }

# tb_start_server DIR [OPTS...]: starts $BF_SERVER_EXE in the background on
# 127.0.0.1:3389 (output in $TB_WORK/server.log) and waits up to 10 s until
# the port answers. Fails, with the log, when the server exits first.
tb_start_server() {
  local dir=$1
  shift
  [[ -x ${BF_SERVER_EXE:-} ]] || { _tb_say "BF_SERVER_EXE is not set to an executable"; return 1; }
  mkdir -p "$dir"
  "$BF_SERVER_EXE" --dir "$dir" --listen "127.0.0.1:$TB_PORT" "$@" >"$TB_WORK/server.log" 2>&1 &
  TB_SERVER_PID=$!
  echo "$TB_SERVER_PID" >"$TB_WORK/server.pid"
  tb_wait_for '_tb_port_answers || ! tb_running "$TB_SERVER_PID"' 10 || return 1
  if ! tb_running "$TB_SERVER_PID"; then
    _tb_say "server exited during start-up:"; cat "$TB_WORK/server.log" >&2; return 1
  fi
}

# tb_stop_server [SIGNAL]: sends SIGNAL (TERM by default; KILL for an abrupt
# end) to the server, waits up to 5 s for it to end, then kills it. Its exit
# status goes to TB_SERVER_STATUS. Does nothing when no server runs.
tb_stop_server() {
  local sig=${1:-TERM} pid
  pid=$(cat "$TB_WORK/server.pid" 2>/dev/null) || return 0
  kill -"$sig" "$pid" 2>/dev/null
  tb_wait_for '! tb_running "$pid"' 5 || _tb_say "server still running after SIG$sig: killed"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  TB_SERVER_STATUS=$?
  rm -f "$TB_WORK/server.pid"
}

# tb_install_agent DIR: the agent executable and the kmod double beside it.
tb_install_agent() {
  local dir=$1
  [[ -x ${BF_AGENT_EXE:-} ]] || { _tb_say "BF_AGENT_EXE is not set to an executable"; return 1; }
  mkdir -p "$dir"
  cp "$BF_AGENT_EXE" "$dir/blockferry" && tb_install_kmod "$dir"
}

# tb_faketime [CMD...]: runs CMD with time 100x faster; without CMD prints the
# environment assignments.
tb_faketime() {
  local env=("LD_PRELOAD=$TB_FAKETIME_LIB" "FAKETIME=+0 x100" "FAKETIME_DONT_FAKE_MONOTONIC=0")
  if (($# == 0)); then printf '%s\n' "${env[@]}"; return; fi
  [[ -r $TB_FAKETIME_LIB ]] || { _tb_say "libfaketime missing: $TB_FAKETIME_LIB"; return 1; }
  env "${env[@]}" "$@"
}

# tb_start_agent DIR [--faketime] ARGS...: starts DIR/blockferry in the
# background with cwd DIR; stdout/stderr go to DIR/agent.out and DIR/agent.err.
# Sets TB_AGENT_PID and TB_AGENT_DIR.
tb_start_agent() {
  local dir=$1 pre=()
  shift
  if [[ ${1:-} == --faketime ]]; then mapfile -t pre < <(tb_faketime); shift; fi
  # A background job of a script starts with SIGINT ignored; the agent must
  # see SIGINT as it would from a terminal.
  (cd "$dir" && exec env --default-signal=INT,QUIT "${pre[@]}" ./blockferry "$@") \
    >"$dir/agent.out" 2>"$dir/agent.err" &
  TB_AGENT_PID=$!
  TB_AGENT_DIR=$dir
}

# tb_wait_agent [TIMEOUT_S]: waits for the agent started last; its exit status
# goes to TB_AGENT_STATUS (124 after a timeout, when it is killed). Returns 0.
tb_wait_agent() {
  local limit=${1:-120}
  if ! tb_wait_for '! tb_running "$TB_AGENT_PID"' "$limit"; then
    _tb_say "agent still running after $limit s: killed"
    kill -KILL "$TB_AGENT_PID" 2>/dev/null
    wait "$TB_AGENT_PID" 2>/dev/null
    TB_AGENT_STATUS=124
    return 0
  fi
  wait "$TB_AGENT_PID"
  TB_AGENT_STATUS=$?
  return 0
}

# tb_run_agent DIR [--faketime] ARGS...: runs the agent to its end (timeout
# TB_AGENT_TIMEOUT, 120 s). Always returns 0; the status is in
# TB_AGENT_STATUS, the output in DIR/agent.out and DIR/agent.err.
tb_run_agent() {
  tb_start_agent "$@"
  tb_wait_agent "${TB_AGENT_TIMEOUT:-120}"
}
