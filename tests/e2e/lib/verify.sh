# shellcheck shell=bash
# Proving replicas the way an operator does: the agent's manifest piped into
# the server's verify. Sourced by testbed.sh.

# tb_verify AGENT_DIR SERVER_DIR ADDRESS [VERIFY_OPTIONS...]: runs
# `blockferry manifest` in AGENT_DIR and `blockferry-server verify` on it;
# returns verify's status, its output in $TB_WORK/verify.out.
tb_verify() {
  local agent_dir=$1 server_dir=$2 address=$3
  shift 3
  (cd "$agent_dir" && ./blockferry manifest 2>"$TB_WORK/manifest.err") >"$TB_WORK/manifest.jsonl" ||
    { _tb_say "manifest failed: $(cat "$TB_WORK/manifest.err")"; return 3; }
  "$BF_SERVER_EXE" verify --dir "$server_dir" --agent "$address" --manifest "$TB_WORK/manifest.jsonl" \
    "$@" >"$TB_WORK/verify.out" 2>&1
}

# tb_verify_total FIELD: a field of verify's last total line (missing=3 -> 3).
tb_verify_total() {
  grep '^total ' "$TB_WORK/verify.out" | tail -1 | tr ' ' '\n' | sed -n "s/^$1=//p"
}

# tb_check_verified LABEL AGENT_DIR SERVER_DIR ADDRESS: one check each for the
# fast verify (the journal) and the deep one (every block read back).
tb_check_verified() {
  local label=$1
  shift
  tb_check "$label: verify passes" tb_verify "$@"
  [[ $(tb_verify_total result) == match ]] || cat "$TB_WORK/verify.out"
  tb_check "$label: verify --deep passes" tb_verify "$@" --deep
  [[ $(tb_verify_total result) == match ]] || cat "$TB_WORK/verify.out"
}
