# shellcheck shell=bash
# Messages, the clock and the one way the testbed waits for something:
# tb_wait_for polls a condition against a deadline, so no scenario needs a
# fixed sleep or a loop of its own. Sourced by testbed.sh.

_tb_say() { echo "testbed: $*" >&2; }
# EPOCHREALTIME's separator follows the locale ("," under de_DE): keep digits only.
_tb_now_ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((10#$t / 1000)); }

# Milliseconds in S seconds (S: 5, 0.25, .5); fails on anything else.
_tb_secs_to_ms() {
  local s=$1 whole frac
  [[ $s =~ ^([0-9]*)(\.([0-9]*))?$ && -n ${BASH_REMATCH[1]}${BASH_REMATCH[3]} ]] || return 1
  whole=${BASH_REMATCH[1]:-0} frac=${BASH_REMATCH[3]}000
  echo $((10#$whole * 1000 + 10#${frac:0:3}))
}

# tb_wait_for CONDITION DEADLINE_S
# Evaluates CONDITION (a command line or shell snippet, run with eval in the
# caller's variables: single-quote it to expand them at each poll) every
# 20 ms until it succeeds. Returns 0 then; after DEADLINE_S seconds returns 1
# with a message naming the condition. CONDITION is always tried at least once.
tb_wait_for() {
  # Locals carry the _tb_ prefix so they do not hide the caller's variables
  # from the evaluated condition.
  local _tb_cond=$1 _tb_limit=$2 _tb_limit_ms _tb_deadline
  _tb_limit_ms=$(_tb_secs_to_ms "$_tb_limit") || { _tb_say "tb_wait_for: bad deadline '$_tb_limit'"; return 2; }
  _tb_deadline=$(($(_tb_now_ms) + _tb_limit_ms))
  until eval "$_tb_cond"; do
    if (($(_tb_now_ms) >= _tb_deadline)); then
      _tb_say "gave up after $_tb_limit s waiting for: $_tb_cond"
      return 1
    fi
    sleep 0.02
  done
}

# True while process PID runs (not yet a zombie). Reads the namespace's real
# proc mount: the faked /proc lists no pid directories.
tb_running() {
  local stat
  { stat=$(<"$TB_WORK/rproc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}
