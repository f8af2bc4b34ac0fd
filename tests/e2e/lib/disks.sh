# shellcheck shell=bash disable=SC2016
# Loop devices and the fake disks built on them: a disk is an image file on a
# loop device, shown in the private /sys/block and /dev under a real-looking
# name (sdx, nvme9n1) with its partitions. State lives in files under
# $TB_WORK/disks/NAME, so these helpers also work inside $(...).
# Sourced by testbed.sh.

# Partitions added with partx outlive the loop device's detach (the kernel
# drops only those it scanned itself): drop any left by an earlier user of the
# device after attaching, and ours before detaching.
_TB_ATTACH='d=$(losetup -f --show'
_TB_ATTACH_END=') || exit 1; partx -d "$d" >/dev/null 2>&1; echo "$d"'
_TB_DETACH='partx -d "$1" >/dev/null 2>&1; losetup -d "$1"'

# Attaches FILE to a free loop device and prints its path. Options: -r
# (read-only), --sector-size N.
tb_loop_attach() {
  local dev
  dev=$(_tb_hostview_sh "$_TB_ATTACH"' "$@"'"$_TB_ATTACH_END" "$@") || { _tb_say "losetup failed: $*"; return 1; }
  _tb_loop_record "$dev"
  echo "$dev"
}

# Notes a loop device of this run for clean-up and gives it a node in /dev.
_tb_loop_record() {
  local dev=$1 devno
  echo "$dev" >>"$TB_WORK/loops"
  devno=$(<"$TB_WORK/realsys/block/${dev#/dev/}/dev")
  [[ -e $dev ]] || mknod -m 660 "$dev" b "${devno%:*}" "${devno#*:}"
}

tb_loop_detach() {
  _tb_hostview_sh "$_TB_DETACH" "$1" || return 1
  rm -f "$1"
  sed -i "\#^$1\$#d" "$TB_WORK/loops"
}

_tb_disk_dir() { echo "$TB_WORK/disks/$1"; }
_tb_disk_loop() { cat "$TB_WORK/disks/$1/loop" 2>/dev/null || { _tb_say "no disk $1"; return 1; }; }

# Kernel name of partition N of disk NAME: a digit at the end takes a "p".
tb_part_name() {
  if [[ $1 == *[0-9] ]]; then echo "${1}p$2"; else echo "$1$2"; fi
}

# tb_make_disk NAME SIZE_MIB LABEL [SECTOR_SIZE [SEED]]
# LABEL is dos, gpt or none; SECTOR_SIZE 512 (default) or 4096. With SEED the
# image is filled with mixed content first, so gaps between partitions hold
# data too. The disk then appears as /dev/NAME.
tb_make_disk() {
  local name=$1 mib=$2 label=$3 ss=${4:-512} seed=${5:-} img dir loop
  [[ $name =~ ^[a-z][a-z0-9]*$ && $mib =~ ^[0-9]+$ ]] || { _tb_say "bad disk arguments: $*"; return 1; }
  case $label in dos|gpt|none) ;; *) _tb_say "label must be dos|gpt|none"; return 1 ;; esac
  case $ss in 512|4096) ;; *) _tb_say "sector size must be 512 or 4096"; return 1 ;; esac
  dir=$(_tb_disk_dir "$name")
  [[ -e $dir ]] && { _tb_say "disk $name exists"; return 1; }
  img=$TB_WORK/img/$name.img
  truncate -s "${mib}M" "$img" || return 1
  [[ -n $seed ]] && { tb_fill_mixed "$img" "$seed" || return 1; }
  # Attach and label in one go; the label goes through the loop device so that
  # a 4096-byte-sector disk gets a table in its own sector size.
  loop=$(_tb_hostview_sh "$_TB_ATTACH"' --sector-size "$2" "$1"'"$_TB_ATTACH_END"'
    [ "$3" = none ] || echo "label: $3" | sfdisk -q --no-tell-kernel "$d" >/dev/null' \
    "$img" "$ss" "$label")
  local rc=$?
  [[ -n $loop ]] && _tb_loop_record "$loop"
  ((rc == 0)) || { _tb_say "attaching or labelling $name failed"; return 1; }
  mkdir -p "$dir"
  echo "$loop" >"$dir/loop"
  echo "$img" >"$dir/img"
  echo "$ss" >"$dir/sector"
  _tb_publish "$name"
}

# tb_add_partition NAME SIZE_MIB [TYPE [boot]]
# Appends a partition (SIZE_MIB empty or "rest": the rest of the disk) and
# prints its kernel name (sdx1, nvme9n1p2 ...). TYPE is an sfdisk type (L by
# default); "boot" sets the DOS bootable flag.
tb_add_partition() {
  local name=$1 mib=$2 type=${3:-L} boot=${4:-} loop line nr
  loop=$(_tb_disk_loop "$name") || return 1
  line="type=$type"
  [[ -n $mib && $mib != rest ]] && line="size=${mib}MiB, $line"
  [[ $boot == boot ]] && line="$line, bootable"
  nr=$(_tb_hostview_sh '
    echo "$2" | sfdisk -q --no-tell-kernel --append "$1" >/dev/null || exit 1
    n=$(sfdisk -d "$1" | grep -c "^$1") && partx -a --nr "$n:$n" "$1" && echo "$n"' "$loop" "$line") ||
    { _tb_say "adding a partition to $name failed"; return 1; }
  _tb_publish "$name" || return 1
  tb_part_name "$name" "$nr"
}

# tb_make_empty_drive NAME: a drive without a medium, like an empty card
# reader: listed in /sys/block with size 0, but opening /dev/NAME fails with
# ENXIO (its major, 240, is one for local use that no driver here holds).
# A disk of size 0 is tb_make_disk NAME 0 none.
tb_make_empty_drive() {
  local name=$1 minor
  [[ -e /sys/block/$name ]] && { _tb_say "disk $name exists"; return 1; }
  minor=$(ls -d /sys/dev/block/240:* 2>/dev/null | wc -l)
  mkdir -p "/sys/block/$name/queue" "/sys/block/$name/holders" "/sys/block/$name/slaves" || return 1
  echo "240:$minor" >"/sys/block/$name/dev"
  echo 0 >"/sys/block/$name/size"
  echo 1 >"/sys/block/$name/removable"
  echo 0 >"/sys/block/$name/ro"
  echo 512 >"/sys/block/$name/queue/logical_block_size"
  printf 'MAJOR=240\nMINOR=%s\nDEVNAME=%s\nDEVTYPE=disk\n' "$minor" "$name" >"/sys/block/$name/uevent"
  ln -s "../../block/$name" "/sys/dev/block/240:$minor"
  ln -s "../../block/$name" "/sys/class/block/$name"
  mknod -m 660 "/dev/$name" b 240 "$minor"
}

# tb_unlist_partition NAME N: deletes partition N from disk NAME's partition
# table while the kernel keeps its device (as after a partitioning tool that
# could not make the kernel re-read a disk in use).
tb_unlist_partition() {
  local loop
  loop=$(_tb_disk_loop "$1") || return 1
  _tb_hostview_sh 'sfdisk -q --no-tell-kernel --delete "$1" "$2" >/dev/null' "$loop" "$2" ||
    { _tb_say "deleting partition $2 from the table of $1 failed"; return 1; }
}

# Copies the readable attribute files of a real sysfs directory (cp skips the
# subdirectories and links) and renames the device inside uevent.
_tb_copy_attrs() {
  local src=$1 dst=$2 from=$3 to=$4
  mkdir -p "$dst"
  cp -t "$dst" "$src"/* 2>/dev/null
  [[ -f $dst/uevent ]] && sed -i "s/\b$from\b/$to/g" "$dst/uevent"
  [[ -f $dst/dev ]]
}

# (Re)builds /sys/block/NAME, its partitions, the /sys/dev/block and
# /sys/class/block links and the /dev nodes from the loop device's real sysfs
# entries. Plain copies, not links: lsblk names devices after the directory.
_tb_publish() {
  local name=$1 loop ln real pdir p pname devno
  loop=$(_tb_disk_loop "$name") || return 1
  ln=${loop#/dev/}
  real=$TB_WORK/realsys/block/$ln
  [[ -d $real ]] || { _tb_say "no sysfs entry for $ln"; return 1; }
  local made=$TB_WORK/disks/$name/published
  # The disk's own attributes do not change when partitions are added: only
  # partitions not shown yet are added on later calls.
  if [[ ! -d /sys/block/$name ]]; then
    _tb_copy_attrs "$real" "/sys/block/$name" "$ln" "$name" || return 1
    _tb_copy_attrs "$real/queue" "/sys/block/$name/queue" "$ln" "$name"
    mkdir -p "/sys/block/$name/holders" "/sys/block/$name/slaves"
    devno=$(<"$real/dev")
    ln -s "../../block/$name" "/sys/dev/block/$devno"
    ln -s "../../block/$name" "/sys/class/block/$name"
    mknod -m 660 "/dev/$name" b "${devno%:*}" "${devno#*:}"
    printf '%s\n' "/sys/block/$name" "/sys/dev/block/$devno" "/sys/class/block/$name" "/dev/$name" >"$made"
  fi
  for pdir in "$real/${ln}p"*; do
    [[ -d $pdir ]] || continue
    p=${pdir##*/"${ln}"p}
    if [[ $name == *[0-9] ]]; then pname=${name}p$p; else pname=$name$p; fi
    [[ -d /sys/block/$name/$pname ]] && continue
    _tb_copy_attrs "$pdir" "/sys/block/$name/$pname" "${ln}p$p" "$pname" || return 1
    mkdir -p "/sys/block/$name/$pname/holders"
    devno=$(<"$pdir/dev")
    ln -s "../../block/$name/$pname" "/sys/dev/block/$devno"
    ln -s "../../block/$name/$pname" "/sys/class/block/$pname"
    mknod -m 660 "/dev/$pname" b "${devno%:*}" "${devno#*:}"
    printf '%s\n' "/sys/dev/block/$devno" "/sys/class/block/$pname" "/dev/$pname" >>"$made"
  done
}

# Path of the image file behind disk NAME (what the server's copy must equal).
tb_disk_image() { cat "$TB_WORK/disks/$1/img"; }

# tb_remove_disk NAME: the disk goes away as if unplugged: its /sys/block
# entry, links and /dev nodes are removed, its partitions dropped and its loop
# device detached; the image file is deleted. Refuses while one of its
# devices is mounted (unmount with tb_umount first).
tb_remove_disk() {
  local name=$1 dir loop
  dir=$(_tb_disk_dir "$name")
  loop=$(_tb_disk_loop "$name") || return 1
  if awk -v d="/dev/$name" 'index($1, d) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    _tb_say "tb_remove_disk: a device of $name is mounted"; return 1
  fi
  if [[ -f $dir/published ]]; then
    # Links and nodes first: they point into /sys/block/NAME.
    tac "$dir/published" | while read -r f; do rm -rf "$f"; done
  fi
  tb_loop_detach "$loop" || { _tb_say "tb_remove_disk: detaching $loop failed"; return 1; }
  rm -f "$(<"$dir/img")"
  rm -rf "$dir"
}
