# shellcheck shell=bash disable=SC2016
# Prerequisites and the private namespaces: tb_init re-runs the scenario in
# new mount, network and PID namespaces with a private /dev, a faked
# /sys/block and a faked /proc/modules; the host side only owns the work
# directory and cleans up after the namespace, however it ended.
# Sourced by testbed.sh.

# Prints the reason and exits 77 when the testbed cannot run here.
tb_check_prereqs() {
  local t missing=()
  if [[ $(id -u) -ne 0 ]]; then
    _tb_say "skip: needs root (loop devices, mounts, namespaces)"; exit "$TB_SKIP"
  fi
  for t in unshare losetup partx sfdisk fdisk lsblk mkfs.ext4 fsfreeze blockdev ip mknod \
           mount umount openssl cmp sha256sum sqlite3 make; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  if ((${#missing[@]})); then
    _tb_say "skip: missing tools: ${missing[*]} (run scripts/setup.sh)"; exit "$TB_SKIP"
  fi
  if [[ ! -e /dev/loop-control ]]; then
    _tb_say "skip: no /dev/loop-control (loop devices unavailable)"; exit "$TB_SKIP"
  fi
  if ! unshare --mount --net --pid --fork --kill-child --mount-proc true 2>/dev/null; then
    _tb_say "skip: unshare of mount/net/pid namespaces is not permitted here"; exit "$TB_SKIP"
  fi
}

# Start time of a process in clock ticks since boot: with the pid it names the
# process uniquely, so a recycled pid is not mistaken for a live testbed.
_tb_proc_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086 # split the fields of stat on purpose
  set -- $stat
  echo "${20}"
}

# Loop devices (host-wide) whose backing file lies under directory $1.
_tb_loops_under() {
  local dir=$1 name back
  while read -r name back; do
    [[ -n $name ]] || continue
    # A loop on a FUSE file of lib/stacked.sh names the file without its
    # directory once the namespace that mounted it is gone.
    [[ $back == "$dir"/* || $back == "/${dir##*/}-"* ]] && echo "$name"
  done < <(losetup -n -l -O NAME,BACK-FILE 2>/dev/null)
}

# One detaching pass over the loops backed by files under $1; true when none
# is left. A loop busy in a dying namespace only gets autoclear and goes when
# its last user does, so callers retry.
_tb_detach_loops_under() {
  local dev
  for dev in $(_tb_loops_under "$1"); do
    partx -d "$dev" >/dev/null 2>&1
    losetup -d "$dev" 2>/dev/null
  done
  [[ -z $(_tb_loops_under "$1") ]]
}

# Host side of clean-up, also used by gc: detach what is still backed by files
# in the work directory, then remove the directory.
_tb_host_cleanup() {
  local dir=$1
  [[ -d $dir && $dir == /tmp/bf-testbed.* ]] || return 0
  # Retried: a mount in a namespace that is still dying keeps a partition busy
  # for a moment.
  if ! tb_wait_for '_tb_detach_loops_under "$dir"' 3; then
    _tb_say "LEAK: loop devices still attached: $(_tb_loops_under "$dir" | tr '\n' ' ')"
    return 1
  fi
  rm -rf "$dir"
}

# Re-executes the calling scenario inside fresh namespaces and exits with its
# status; inside, prepares the private views and returns. Call it first, with
# the scenario's own arguments: tb_init "$@".
tb_init() {
  if [[ -n ${BF_TESTBED:-} ]]; then
    _tb_inside_init
    return
  fi
  tb_check_prereqs
  local work=/tmp/bf-testbed.$$ status
  _tb_host_cleanup "$work" || exit 1 # a dead run that had this pid
  mkdir -p "$work" || exit 1
  echo "$$ $(_tb_proc_start $$)" >"$work/owner"
  TB_NS_PID=
  trap '[[ -n $TB_NS_PID ]] && kill -KILL "$TB_NS_PID" 2>/dev/null; wait; _tb_host_cleanup "'"$work"'"; exit 130' INT TERM HUP
  BF_TESTBED=1 TB_WORK=$work TB_T0=$(_tb_now_ms) \
    unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
    bash "$0" "$@" <&0 &
  TB_NS_PID=$!
  wait "$TB_NS_PID"
  status=$?
  trap - INT TERM HUP
  _tb_host_cleanup "$work" || { ((status == 0)) && status=1; }
  exit "$status"
}

_tb_mount() { # records the target so clean-up unmounts in reverse order
  mount "$@" || return 1
  echo "${@: -1}" >>"$TB_WORK/mounts"
}

_tb_inside_init() {
  set -o pipefail
  : "${TB_WORK:?}"
  export BF_TESTBED TB_WORK TB_LIB TB_E2E_DIR
  export BLKID_FILE=$TB_WORK/blkid.tab   # keep libblkid's cache off the host's /run
  mkdir -p "$TB_WORK"/{img,realsys,hostdev,rproc,bin,snap,mnt,agent}
  : >"$TB_WORK/mounts"
  : >"$TB_WORK/loops"
  trap _tb_inside_cleanup EXIT
  trap 'exit 130' INT TERM
  mount --make-rprivate / || { _tb_say "cannot make mounts private"; exit 1; }

  # Host views for the tools that must see real loop devices (losetup, partx).
  mount -t sysfs sysfs "$TB_WORK/realsys" || exit 1
  # A fleet member (lib/fleet.sh) starts from its scenario's private views:
  # TB_HOST_DEV and TB_HOST_PROC name the real ones there.
  mount --bind "${TB_HOST_DEV:-/dev}" "$TB_WORK/hostdev" || exit 1
  mount --bind "${TB_HOST_PROC:-/proc}" "$TB_WORK/rproc" || exit 1

  _tb_fake_sys || exit 1
  _tb_fake_dev || exit 1
  _tb_fake_proc || exit 1
  ip link set lo up || exit 1

  cp "$TB_E2E_DIR/doubles/insmod" "$TB_E2E_DIR/doubles/dmsetup" "$TB_WORK/bin/"
  chmod +x "$TB_WORK/bin/insmod" "$TB_WORK/bin/dmsetup"
  export PATH="$TB_WORK/bin:$PATH"
  cd "$TB_WORK" || exit 1
  tb_fake_modules not_loaded
  TB_READY_MS=$(_tb_now_ms)
}

_tb_fake_sys() {
  local d
  for d in /sys/block /sys/dev/block /sys/class/block; do
    mount -t tmpfs -o mode=755 tbsys "$d" || return 1
  done
}

_tb_fake_dev() {
  local hd=$TB_WORK/hostdev
  mount -t tmpfs -o mode=755,nosuid tbdev /dev || return 1
  mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 &&
    mknod -m 666 /dev/full c 1 7 && mknod -m 666 /dev/random c 1 8 &&
    mknod -m 666 /dev/urandom c 1 9 && mknod -m 666 /dev/tty c 5 0 &&
    mknod -m 660 /dev/loop-control c 10 237 && mknod -m 666 /dev/fuse c 10 229 || return 1
  mkdir -p /dev/pts /dev/shm
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts || return 1
  ln -s pts/ptmx /dev/ptmx
  mount -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm || return 1
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  [[ -e $hd/null ]]
}

# /proc/modules does not exist on a kernel without module support and a file
# cannot be bind-mounted onto a missing proc entry, so /proc becomes a tmpfs of
# links into the real proc mount plus a plain modules file. /proc/self,
# /proc/mounts and friends keep working; pid directories of processes started
# later are not listed (nothing the agent or the tools here need).
_tb_fake_proc() {
  local rp=$TB_WORK/rproc
  mount -t tmpfs -o mode=755 tbproc /proc || return 1
  ln -s -t /proc "$rp"/[!0-9]* || return 1
  rm -f /proc/modules
  : >/proc/modules
}

# Runs a bash SCRIPT (with ARGS) where /dev and /sys are the host's, private to
# that script: for tools that open /dev/loopN or read real loop attributes.
_tb_hostview_sh() {
  local script=$1
  shift
  unshare --mount --propagation private bash -c '
    mount --bind "$TB_WORK/hostdev" /dev && mount --bind "$TB_WORK/realsys" /sys || exit 1
    '"$script" _ "$@"
}

_tb_inside_cleanup() {
  local rc=$? t0 m n loops
  t0=$(_tb_now_ms)
  trap - EXIT
  tb_fleet_stop 2>/dev/null
  tb_stop_server 2>/dev/null
  [[ -n ${TB_AGENT_PID:-} ]] && kill -KILL "$TB_AGENT_PID" 2>/dev/null && wait "$TB_AGENT_PID" 2>/dev/null
  for n in $(ls /dev 2>/dev/null | sed -n 's/^datto\([0-9]\+\)$/\1/p'); do
    _tb_snap_destroy "$n" 2>/dev/null
  done
  if [[ -s $TB_WORK/mounts ]]; then
    while read -r m; do
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
    done < <(tac "$TB_WORK/mounts")
  fi
  if [[ -s $TB_WORK/loops ]]; then
    mapfile -t loops <"$TB_WORK/loops"
    _tb_hostview_sh 'for l in "$@"; do set -- "$l"; '"$_TB_DETACH"'; done' "${loops[@]}" 2>/dev/null
  fi
  _tb_say "namespace set-up $((${TB_READY_MS:-t0} - TB_T0)) ms, tear-down $(($(_tb_now_ms) - t0)) ms, exit $rc"
  exit "$rc"
}
