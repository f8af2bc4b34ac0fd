# shellcheck shell=bash
# Content for the fake disks: deterministic mixed bytes from a seed, and ext4
# volumes filled with files and mounted in the private mount namespace.
# Sourced by testbed.sh.

# tb_fill_mixed TARGET SEED [OFFSET_MIB [LENGTH_MIB]]
# Overwrites TARGET (file or block device) in 1 MiB chunks of zeros, text or
# pseudo-random bytes, all chosen and generated from SEED: the same seed gives
# the same bytes on every run.
tb_fill_mixed() {
  local target=$1 seed=$2 off=${3:-0} len=${4:-} size key
  [[ $seed =~ ^[0-9]+$ ]] || { _tb_say "seed must be a number"; return 1; }
  if [[ -b $target ]]; then size=$(blockdev --getsize64 "$target"); else size=$(stat -c %s "$target"); fi
  [[ -n $len ]] || len=$((size / 1048576 - off))
  ((len > 0)) || return 0
  printf -v key '%016x%016x' "$seed" "$off"
  # One keystream for the whole range; the chunk picker keeps the random chunks
  # and replaces the others, so each chunk depends only on (seed, off, index).
  head -c $((len * 1048576)) /dev/zero | openssl enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 |
    perl -e '
      my ($seed, $off, $len) = @ARGV;
      binmode STDIN; binmode STDOUT;
      my $mib = 1048576;
      for my $i ($off .. $off + $len - 1) {
        read(STDIN, my $rand, $mib) == $mib or die "short keystream\n";
        my $kind = (($seed * 2654435761 + $i * 40503 + 12345) % 1000003) % 5;
        if ($kind == 0) { print "\0" x $mib; next }
        if ($kind >= 3) { print $rand; next }
        my ($text, $n) = ("", $i * 20000);
        $text .= sprintf("%08d seed %d: the quick brown fox jumps over the lazy dog; lorem ipsum\n",
                         $n++, $seed) while length($text) < $mib;
        print substr($text, 0, $mib);
      }' "$seed" "$off" "$len" |
    dd of="$target" bs=1M seek="$off" iflag=fullblock conv=notrunc status=none
}

# tb_disk_with_bulk_volume SEED
# Disk sdx (44 MiB, DOS label): partition 1 (24 MiB) an ext4 mounted at
# $TB_WORK/mnt/a holding mostly one 14 MiB file of pseudo-random bytes, so
# most of the volume's blocks come back the same when its content does;
# partition 2 the rest, of mixed content. Sets p1, p2, mnt and vol_start
# (partition 1's byte offset on sdx). Uses seeds SEED to SEED+2.
tb_disk_with_bulk_volume() {
  local seed=$1
  tb_make_disk sdx 44 dos 512 "$seed" || return 1
  p1=$(tb_add_partition sdx 24) && p2=$(tb_add_partition sdx rest) || return 1
  tb_fill_mixed "/dev/$p2" $((seed + 1)) || return 1
  mnt=$TB_WORK/mnt/a
  tb_mount_volume "$p1" "$mnt" $((seed + 2)) || return 1
  head -c $((14 * TB_MiB)) /dev/zero |
    openssl enc -aes-128-ctr -K "$(printf '%032x' "$seed")" -iv "$(printf '%032x' 0)" >"$mnt/bulk.bin" || return 1
  sync
  vol_start=$(($(<"/sys/block/sdx/$p1/start") * 512))
}

# tb_mount_volume PART DIR [SEED]
# Makes an ext4 on /dev/PART, mounts it at DIR and fills it with directories of
# text files, a few pseudo-random binaries and a duplicate file.
tb_mount_volume() {
  local part=$1 dir=$2 seed=${3:-1} d f key
  [[ -b /dev/$part ]] || { _tb_say "no device /dev/$part"; return 1; }
  # No lazy init: a background writer would change the volume under the tests.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 -L "${part:0:16}" "/dev/$part" ||
    return 1
  mkdir -p "$dir"
  _tb_mount "/dev/$part" "$dir" || return 1
  for d in etc home/user var/log; do
    mkdir -p "$dir/$d"
    for f in 1 2 3 4; do
      seq -f "%g $d line of file $f, seed $seed: some configuration = value" 1 $((f * 700)) \
        >"$dir/$d/file$f.txt"
    done
    printf -v key '%016x%016x' "$seed" "${#d}"
    head -c $((192 * 1024)) /dev/zero | openssl enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 \
      >"$dir/$d/blob.bin" 2>/dev/null
  done
  cp "$dir/etc/blob.bin" "$dir/home/user/blob-copy.bin"
  sync -f "$dir"
}

# tb_mount DEV DIR [MOUNT_OPTS...]: mounts an existing file system (DEV: a
# /dev path or a kernel name) at DIR, recorded for clean-up like
# tb_mount_volume's.
tb_mount() {
  local dev=$1 dir=$2
  shift 2
  [[ $dev == /* ]] || dev=/dev/$dev
  mkdir -p "$dir" && _tb_mount "$@" "$dev" "$dir"
}

tb_umount() {
  umount "$1" || return 1
  sed -i "\#^$1\$#d" "$TB_WORK/mounts"
}
