# shellcheck shell=bash
# The benchmarks' disk content, sourced by bench/run.sh and bench/fleet.sh.
# Uses MiB (set here when unset) and, when no seed is given, the caller's
# $seed.
: "${MiB:=1048576}"

# Content: 1 MiB chunks, 40% zeros, 30% log-like text, 30% random, each chunk
# chosen and generated from (SEED, index) alone, so disks of any size made
# from the same seed share their first bytes.

# fill_disk DEV MIB [AT_MIB [SEED]]: MIB MiB of content from AT_MIB on.
fill_disk() {
  local dev=$1 mib=$2 at=${3:-0} seed=${4:-$seed} key
  printf -v key '%016x%016x' "$seed" 0
  head -c $((mib * MiB)) /dev/zero |
    openssl enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 |
    perl -e '
      my ($seed, $len) = @ARGV;
      binmode STDIN; binmode STDOUT;
      my $mib = 1048576;
      # A text pool of log and configuration lines; text chunks are 1 MiB
      # slices of it at chunk-dependent offsets.
      my @w = qw(error warning info debug request response user session cache
        disk block volume server client timeout retry connect closed opened
        read write sync flush commit rollback transaction index table query
        update insert delete select from where value config option enabled
        disabled path file directory mount device network address port the of
        and to in is for on with as by at this that be not are);
      my $x = $seed * 7919 + 17;
      my $rnd = sub { $x = ($x * 1103515245 + 12345) % 2147483648; $x >> 8 };
      my $pool = "";
      while (length($pool) < 4 * $mib) {
        my $line = sprintf("2024-%02d-%02d %02d:%02d:%02d host%d svc[%d]:",
          1 + $rnd->() % 12, 1 + $rnd->() % 28, $rnd->() % 24, $rnd->() % 60,
          $rnd->() % 60, $rnd->() % 16, $rnd->() % 65536);
        $line .= " " . $w[$rnd->() % @w] for 1 .. 4 + $rnd->() % 10;
        $line .= sprintf(" id=%d size=%d\n", $rnd->(), $rnd->() % 100000);
        $pool .= $line;
      }
      my @n = (0, 0, 0);
      for my $i (0 .. $len - 1) {
        read(STDIN, my $rand, $mib) == $mib or die "short keystream\n";
        my $h = (($seed * 40503 + $i * 2654435761 + 12345) % 1000003);
        my $kind = $h % 10;
        if ($kind < 4) { print "\0" x $mib; $n[0]++; next }
        if ($kind < 7) { print substr($pool, ($h * 4099) % (3 * $mib), $mib); $n[1]++; next }
        print $rand; $n[2]++;
      }
      printf STDERR "%d MiB: %d zero, %d text, %d random\n", $len, @n;' "$seed" "$mib" |
    dd of="$dev" bs=1M seek="$at" iflag=fullblock oflag=direct conv=notrunc status=none
}

