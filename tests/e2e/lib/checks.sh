# shellcheck shell=bash disable=SC2016,SC2034
# Checks and what they read: the counted ok/FAIL lines a scenario ends with,
# byte comparison of images, the agent's ledger (data.db), and the
# replica-equals-source comparison of every disk. Sourced by testbed.sh.

TB_MiB=1048576

# tb_check DESCRIPTION CMD...: runs CMD, prints ok/FAIL, counts failures.
TB_FAILS=0
tb_check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; TB_FAILS=$((TB_FAILS + 1)); fi
}

# Ends the scenario: status 1 when any tb_check failed.
tb_done() {
  if ((TB_FAILS)); then echo "$TB_FAILS check(s) failed"; exit 1; fi
  echo "all checks passed"
  exit 0
}

# tb_compare_image SRC IMG [BYTES]: byte comparison (first BYTES only when
# given) with the sha256 of both printed; returns cmp's status.
tb_compare_image() {
  local src=$1 img=$2 n=${3:-} rc
  if [[ -n $n ]]; then
    cmp -n "$n" "$src" "$img"; rc=$?
    echo "sha256 $(head -c "$n" "$src" | sha256sum | cut -d' ' -f1) $src (first $n bytes)"
    echo "sha256 $(head -c "$n" "$img" | sha256sum | cut -d' ' -f1) $img (first $n bytes)"
  else
    cmp "$src" "$img"; rc=$?
    echo "sha256 $(sha256sum <"$src" | cut -d' ' -f1) $src"
    echo "sha256 $(sha256sum <"$img" | cut -d' ' -f1) $img"
  fi
  return $rc
}

# ---------------------------------------------------------------------------
# The ledger

# tb_sql DB "SELECT ...": one row per line, columns separated by "|".
tb_sql() { sqlite3 -batch -noheader "$1" "$2"; }

# tb_acked DB / tb_unacked DB: ledger rows acknowledged / not acknowledged
# (tb_acked prints 0 while the ledger cannot be read yet).
tb_acked() { local n; n=$(tb_sql "$1" 'SELECT count(*) FROM T_BLOCK WHERE ACK=1' 2>/dev/null); echo "${n:-0}"; }
tb_unacked() { tb_sql "$1" 'SELECT count(*) FROM T_BLOCK WHERE ACK=0'; }

# tb_wait_acked DB N [TIMEOUT_S]: waits (60 s by default) until at least N
# rows are acknowledged.
tb_wait_acked() {
  local db=$1 n=$2
  tb_wait_for '(($(tb_acked "$db") >= n))' "${3:-60}"
}

# ---------------------------------------------------------------------------
# Replicas

# The disks the agent sees, in its order (device numbers 0, 1, ...): not the
# snapshot copies, nor stacked devices (dm-N, mdN, zramN).
tb_disks() {
  ls /sys/block | grep -v -e loop -e datto -e '^dm-' -e '^md' -e '^zram' | LC_ALL=C sort
}

# tb_expected_image DISK OUT: the disk's image with each volume whose snapshot
# was kept (tb_keep_snapshots) replaced by that snapshot: a partition at its
# start, an emulated logical volume piece by piece (lib/stacked.sh); prints
# what was replaced.
tb_expected_image() {
  local disk=$1 out=$2 pdir part start
  cp "$(tb_disk_image "$disk")" "$out" || return 1
  for pdir in /sys/block/"$disk"/"$disk"*; do
    part=${pdir##*/}
    [[ -f $TB_WORK/kept/$part.img ]] || continue
    start=$(($(<"$pdir/start") * 512)) # sysfs counts 512-byte units on any disk
    dd if="$TB_WORK/kept/$part.img" of="$out" bs=4096 seek=$((start / 4096)) conv=notrunc status=none ||
      return 1
    echo "  $disk: $part (from byte $start) compared with its snapshot"
  done
  _tb_dm_expected "$disk" "$out"
}

# tb_check_replicas SERVER_DIR [AGENT_ADDRESS]: one check per disk: the
# server's image equals the source byte for byte.
tb_check_replicas() {
  local srv=$1 addr=${2:-127.0.0.1} i=0 d
  for d in $(tb_disks); do
    tb_expected_image "$d" "$TB_WORK/expected.img" || { tb_check "expected image of $d" false; continue; }
    tb_check "replica disk$i.img equals /dev/$d" tb_compare_image "$TB_WORK/expected.img" "$srv/$addr/disk$i.img"
    i=$((i + 1))
  done
  rm -f "$TB_WORK/expected.img"
}
