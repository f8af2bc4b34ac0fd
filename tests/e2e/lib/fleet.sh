# shellcheck shell=bash disable=SC2016,SC2034
# A fleet: several machines, each a testbed of its own (private mount and
# network namespaces, its own /dev, /sys/block and /proc, its own loop
# devices as disks), connected to the scenario's namespace, where the server
# runs, by a veth pair each and a bridge. The scenario drives each member
# with tb_fleet_do, which runs any testbed helper in that member's shell.
# Everything lives inside the scenario's namespaces: the bridge and the host
# ends of the veth pairs in its network namespace, the members' ends in
# theirs. Sourced by testbed.sh.

TB_FLEET_NET=${TB_FLEET_NET:-10.77.0}  # the fleet's /24; the server's side is .1
TB_FLEET_SERVER=$TB_FLEET_NET.1        # the address agents reach the server at
TB_FLEET_BRIDGE=bffleet
_TB_FLEET_PID=()   # member number -> pid of its unshare process (the scenario's shell)
_TB_FLEET_FD=()    # member number -> fd the scenario reads the member's replies from

# Member N's address and work directory ($TB_WORK of its shell).
tb_fleet_addr() { echo "$TB_FLEET_NET.$((10 + $1))"; }
tb_fleet_dir() { echo "$TB_WORK/fleet/m$1"; }

# Exits 77 when this kernel or the tools cannot make a fleet.
tb_fleet_check_prereqs() {
  command -v nsenter >/dev/null 2>&1 || { _tb_say "skip: nsenter missing"; exit "$TB_SKIP"; }
  if ! unshare --net sh -c 'ip link add b0 type bridge && ip link add v0 type veth peer name v1' \
    >/dev/null 2>&1; then
    _tb_say "skip: this kernel has no bridge or veth devices"; exit "$TB_SKIP"
  fi
}

# tb_fleet_start N: the bridge ($TB_FLEET_SERVER/24 in the scenario's
# namespace) and members 1..N, each with eth0 at tb_fleet_addr and its
# testbed ready (what tb_init prepares). Call it once, after tb_init, not in
# $(...). Returns 1 when a member does not come up.
tb_fleet_start() {
  local n=$1 i
  tb_fleet_check_prereqs
  ip link add "$TB_FLEET_BRIDGE" type bridge &&
    ip addr add "$TB_FLEET_SERVER/24" dev "$TB_FLEET_BRIDGE" &&
    ip link set "$TB_FLEET_BRIDGE" up || { _tb_say "cannot make the fleet's bridge"; return 1; }
  for ((i = 1; i <= n; i++)); do
    _tb_fleet_spawn "$i" || return 1
  done
  for ((i = 1; i <= n; i++)); do
    _tb_fleet_reply "$i" 30 >/dev/null || { _tb_say "fleet member $i did not come up"; return 1; }
  done
}

# Starts member I: a shell in new mount and network namespaces (the PID
# namespace stays the scenario's, so tb_running and $TB_WORK/rproc see its
# processes) that reads one command line at a time from the fifo req and
# answers each with its status on the fifo rep.
_tb_fleet_spawn() {
  local i=$1 dir upid fd f addr me t0
  dir=$(tb_fleet_dir "$i") addr=$(tb_fleet_addr "$i") t0=$(_tb_now_ms)
  mkdir -p "$dir" && mkfifo "$dir/req" "$dir/rep" || return 1
  # Held open by the scenario: a member's answer never blocks, and is kept
  # until read.
  exec {fd}<>"$dir/rep"
  (
    for f in "${_TB_FLEET_FD[@]}" "$fd"; do eval "exec $f>&-"; done
    # The member's views of the host: the real /dev and this namespace's proc.
    export TB_HOST_DEV=$TB_WORK/hostdev TB_HOST_PROC=$TB_WORK/rproc
    # TB_FLEET_TRACE=1 traces the members' shells (bash -x) on stderr.
    export TB_WORK=$dir TB_FLEET_ID=$i TB_FLEET_ADDR=$addr TB_T0=$t0 BF_TESTBED=1
    exec unshare --mount --net --fork --kill-child --propagation private \
      bash ${TB_FLEET_TRACE:+-x} -c 'source "$1" && _tb_fleet_member' _ "$TB_LIB" </dev/null
  ) &
  upid=$!
  _TB_FLEET_PID[i]=$upid
  _TB_FLEET_FD[i]=$fd
  me=$(readlink /proc/self/ns/net)
  tb_wait_for '[[ $(readlink "$TB_WORK/rproc/$upid/ns/net" 2>/dev/null) != "$me" ]] || ! tb_running "$upid"' 10 &&
    tb_running "$upid" || { _tb_say "fleet member $i: no network namespace"; return 1; }
  local ns=$TB_WORK/rproc/$upid/ns/net
  ip link add "bff$i" type veth peer name eth0 netns "$upid" &&
    ip link set "bff$i" master "$TB_FLEET_BRIDGE" up &&
    nsenter --net="$ns" ip addr add "$addr/24" dev eth0 &&
    nsenter --net="$ns" ip link set eth0 up || { _tb_say "fleet member $i: veth set-up failed"; return 1; }
  tb_wait_for 'ip -d link show "bff$i" | grep -q "state forwarding"' 10
}

# The member's side: the testbed's own set-up with its own work directory,
# then one command line after another. A request's status is the command's,
# or 1 when it ran a tb_check that failed; its stdout is handed back.
_tb_fleet_member() {
  local _tb_line _tb_rc
  _tb_inside_init
  exec 7<>"$TB_WORK/req"
  echo 0 >"$TB_WORK/rep"
  while IFS= read -r -u 7 _tb_line; do
    TB_FAILS=0
    eval "$_tb_line" >"$TB_WORK/fleet.out" 7>&-
    _tb_rc=$?
    ((_tb_rc == 0 && TB_FAILS)) && _tb_rc=1
    echo "$_tb_rc" >"$TB_WORK/rep"
  done
}

# Reads member I's next answer, waiting up to LIMIT_S seconds (none: as long
# as the member lives).
_tb_fleet_reply() {
  local i=$1 limit=${2:-} rc t0
  t0=$(_tb_now_ms)
  until read -r -t 1 -u "${_TB_FLEET_FD[i]}" rc; do
    tb_running "${_TB_FLEET_PID[i]}" || { _tb_say "fleet member $i is gone"; return 2; }
    if [[ -n $limit ]] && (($(_tb_now_ms) - t0 > limit * 1000)); then
      _tb_say "fleet member $i: no answer after $limit s"; return 2
    fi
  done
  echo "$rc"
}

# tb_fleet_do I CMD [ARGS...]: runs CMD with ARGS (as given: quote what the
# member should expand, e.g. tb_fleet_do 3 eval 'tb_start_agent "$agent" ...')
# in member I's shell, in its namespaces and with its $TB_WORK; variables it
# sets stay for later requests. Prints CMD's stdout and returns its status (1
# when CMD ran a tb_check that failed: the ok/FAIL lines are in the output).
tb_fleet_do() { tb_fleet_send "$@" && tb_fleet_wait "$1"; }

# tb_fleet_send I CMD [ARGS...] / tb_fleet_wait I: tb_fleet_do in two halves,
# so that several members work at once: send to each, then wait for each.
# One request at a time per member.
tb_fleet_send() {
  local i=$1 line
  shift
  [[ -n ${_TB_FLEET_PID[i]:-} ]] || { _tb_say "no fleet member $i"; return 2; }
  printf -v line '%q ' "$@"
  printf '%s\n' "$line" 1<>"$(tb_fleet_dir "$i")/req"
}

tb_fleet_wait() {
  local i=$1 rc
  rc=$(_tb_fleet_reply "$i") || return 2
  cat "$(tb_fleet_dir "$i")/fleet.out"
  return "$rc"
}

# tb_fleet_get I VAR: the value of variable VAR in member I's shell.
tb_fleet_get() { tb_fleet_do "$1" eval "echo \"\${$2}\""; }

# tb_fleet_stop: each member cleans up its testbed (agent, mounts, loop
# devices) and exits; one that does not within 10 s is killed and its loop
# devices detached from here. Returns 1 when a member had to be killed.
tb_fleet_stop() {
  local i rc=0 dir pid loops killed
  ((${#_TB_FLEET_PID[@]})) || return 0
  for i in "${!_TB_FLEET_PID[@]}"; do
    printf 'exit 0\n' 1<>"$(tb_fleet_dir "$i")/req"
  done
  for i in "${!_TB_FLEET_PID[@]}"; do
    pid=${_TB_FLEET_PID[i]} dir=$(tb_fleet_dir "$i") killed=0
    if tb_wait_for '! tb_running "$pid"' 10; then
      wait "$pid" 2>/dev/null
    else
      _tb_say "fleet member $i did not exit: killed"
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      killed=1 rc=1
    fi
    # A member that exited detached its own loop devices; after a kill its
    # list still names ours (the devices may be someone else's once detached).
    if ((killed)) && [[ -s $dir/loops ]]; then
      mapfile -t loops <"$dir/loops"
      _tb_hostview_sh 'for l in "$@"; do set -- "$l"; '"$_TB_DETACH"'; done' "${loops[@]}" 2>/dev/null
      : >"$dir/loops"
    fi
    eval "exec ${_TB_FLEET_FD[i]}>&-"
    ip link del "bff$i" 2>/dev/null
  done
  _TB_FLEET_PID=() _TB_FLEET_FD=()
  ip link del "$TB_FLEET_BRIDGE" 2>/dev/null
  return "$rc"
}
