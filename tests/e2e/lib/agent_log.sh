# shellcheck shell=bash
# Reading the agent's log (AGENT_DIR/<date>.log, appended by every run): a
# mark taken before a run lets a scenario look at that run's lines only. The
# texts scenarios match are listed in README.md. Sourced by testbed.sh.

# The agent's log file and its length in lines (a mark for tb_log_since).
tb_agent_log() { ls "$1"/*.log 2>/dev/null | head -1; }
tb_log_mark() { local f; f=$(tb_agent_log "$1"); if [[ -n $f ]]; then wc -l <"$f"; else echo 0; fi; }
tb_log_since() { tail -n +"$(($2 + 1))" "$(tb_agent_log "$1")"; }

# tb_log_count AGENT_DIR MARK REGEX: lines since line MARK matching REGEX
# (grep -E).
tb_log_count() { tb_log_since "$1" "$2" | grep -c -E -- "$3"; }

# tb_range_totals AGENT_DIR MARK: "send S same M diff D" summed over the ranges
# read since line MARK (each range's last counter line before its end).
tb_range_totals() {
  tb_log_since "$1" "$2" | awk '
    match($0, /send [0-9]+, same: [0-9]+, diff: [0-9]+/) {
      split(substr($0, RSTART, RLENGTH), f, /[^0-9]+/); s = f[2]; m = f[3]; d = f[4] }
    /sync_end end/ { S += s; M += m; D += d; s = m = d = 0 }
    END { printf "send %d same %d diff %d\n", S, M, D }'
}
