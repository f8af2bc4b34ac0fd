# shellcheck shell=bash
# The sub-commands of `testbed.sh check | gc | shell [CMD...]`, for people and
# CI rather than scenarios. Sourced by testbed.sh.

# Detaches loop devices left by testbeds that died (SIGKILL, power cut of the
# VM aside) and removes their work directories. Live testbeds are left alone.
tb_gc() {
  local dir pid start now
  for dir in /tmp/bf-testbed.*; do
    [[ -d $dir ]] || continue
    pid="" start=""
    read -r pid start <"$dir/owner" 2>/dev/null
    if [[ -n $pid ]] && now=$(_tb_proc_start "$pid") && [[ $now == "$start" ]]; then
      continue
    fi
    _tb_say "gc: $dir (owner ${pid:-?} is gone)"
    _tb_host_cleanup "$dir"
  done
}

_tb_main() {
  case ${1:-} in
    check) tb_check_prereqs; echo "testbed: prerequisites present" ;;
    gc) tb_gc ;;
    shell)
      tb_init "$@"
      shift
      if (($#)); then "$@"; else bash -i; fi ;;
    *) echo "usage: testbed.sh check | gc | shell [CMD...]" >&2; exit 2 ;;
  esac
}
