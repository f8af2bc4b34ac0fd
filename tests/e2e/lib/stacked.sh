# shellcheck shell=bash disable=SC2016
# Stacked block devices without device-mapper or md: LVM metadata is written
# for real with lvm2 on the fake disks, and an activated logical volume is
# emulated by a FUSE file made of the volume's extents on the disk images
# (tools/segment_file.c) with a loop device on it, shown as dm-N in the
# private /sys/block and /dev (TYPE lvm for lsblk, a child of its physical
# volumes) and with its table answered by the dmsetup double. What a file
# system on dm-N writes lands in the disks' extents. Bare entries named like
# md and zram devices can be added too. State lives under $TB_WORK/stacked.
# Sourced by testbed.sh.

# The lvm2 configuration: only the fake disks and tb_stacked_entry devices
# are scanned, nothing is activated (there is no device-mapper), and lock,
# hint, backup and archive files stay out of /etc and /run.
_tb_lvm_conf() {
  local dir=$TB_WORK/lvm
  [[ -f $dir/lvm.conf ]] && return 0
  mkdir -p "$dir/lock" || return 1
  cat >"$dir/lvm.conf" <<EOF
devices {
  obtain_device_list_from_udev = 0
  use_devicesfile = 0
  hints = "none"
  scan = [ "/dev" ]
  filter = [ "r|^/dev/(loop|dm-|datto|zram)|", "a|.*|" ]
}
activation { udev_sync = 0 udev_rules = 0 }
global { activation = 0 locking_dir = "$dir/lock" use_lvmpolld = 0 event_activation = 0 }
backup { backup = 0 archive = 0 }
EOF
}

# tb_lvm COMMAND ARGS...: runs an lvm2 command (pvcreate, vgcreate, lvcreate,
# lvextend, lvs, ...) on the fake disks with the testbed's configuration.
# lvcreate gets -an -Zn: nothing can be activated or zeroed here.
tb_lvm() {
  local cmd=$1
  shift
  _tb_lvm_conf || return 1
  [[ $cmd == lvcreate ]] && set -- -an -Zn "$@"
  LVM_SYSTEM_DIR=$TB_WORK/lvm LVM_SUPPRESS_FD_WARNINGS=1 "$cmd" -q "$@" 2> >(grep -v 'Activation disabled\|not zeroed' >&2)
}

# One value of an lvm2 report, in bytes where it is a size.
_tb_lvm_value() { tb_lvm "$1" --noheadings --units b --nosuffix -o "$2" "$3" | tr -d ' '; }

# Where physical volume PATH lies: "MAJ:MIN IMAGE START" with START its first
# byte in the image file IMAGE. PATH is a partition (/dev/sdx2), a whole disk
# (/dev/sdy) or a tb_stacked_entry (/dev/md127).
_tb_pv_place() {
  local name=${1#/dev/} sys real start=0 image
  sys=/sys/class/block/$name
  real=$(readlink -f "$sys") || return 1
  if [[ -f $sys/partition ]]; then
    start=$(($(<"$sys/start") * 512)) # 512-byte units on any disk
    image=$(tb_disk_image "$(basename "$(dirname "$real")")")
  elif [[ -f $TB_WORK/stacked/$name.img ]]; then
    image=$(<"$TB_WORK/stacked/$name.img")
  else
    image=$(tb_disk_image "$name")
  fi
  [[ -n $image ]] && echo "$(<"$sys/dev") $image $start"
}

# tb_lv_activate VG/LV: emulates the activation of a linear or striped
# logical volume and prints its kernel name (dm-0, dm-1, ...). The table
# dmsetup reports for it is the one device-mapper would load, built from the
# metadata (lvs), in 512-byte sectors.
tb_lv_activate() {
  local vglv=$1 vg=${1%%/*} lv=${1#*/} ext n dm dir table pieces
  local start size type stripes chunk ranges lv_uuid vg_uuid
  [[ -x ${BF_SEGMENT_FILE_EXE:-} ]] || { _tb_say "BF_SEGMENT_FILE_EXE is not set to an executable"; return 1; }
  ext=$(_tb_lvm_value vgs vg_extent_size "$vg") || return 1
  mkdir -p "$TB_WORK/stacked/tables"
  for ((n = 0; ; n++)); do [[ -e $TB_WORK/stacked/dm-$n ]] || break; done
  dm=dm-$n dir=$TB_WORK/stacked/dm-$n
  mkdir -p "$dir/fs"
  table=$dir/table pieces=$dir/pieces
  : >"$table"
  : >"$pieces"
  : >"$dir/slaves"
  while IFS='|' read -r start size type stripes chunk ranges lv_uuid vg_uuid; do
    start=${start// /} size=${size// /} type=${type// /} stripes=${stripes// /} chunk=${chunk// /}
    _tb_lv_segment "$start" "$size" "$type" "$stripes" "$chunk" "$ext" $ranges || return 1
  done < <(tb_lvm lvs --noheadings --units b --nosuffix --separator '|' \
             -o seg_start,seg_size,segtype,stripes,stripe_size,seg_pe_ranges,lv_uuid,vg_uuid "$vglv")
  [[ -s $table ]] || { _tb_say "tb_lv_activate: no segments for $vglv"; return 1; }
  echo "$vg-$lv" >"$dir/name"
  echo "LVM-${vg_uuid//[- ]/}${lv_uuid//[- ]/}" >"$dir/uuid"
  _tb_dm_attach "$dm" || return 1
  echo "$dm"
}

# Appends one segment's table line and its pieces of disk images. RANGES:
# one PV:FIRST-LAST per stripe, as lvs prints seg_pe_ranges.
_tb_lv_segment() {
  local start=$1 size=$2 type=$3 stripes=$4 chunk=$5 ext=$6 range pv first place majmin image pstart pe
  shift 6
  local devs=() bases=() images=()
  for range in "$@"; do
    pv=${range%:*} first=${range##*:}
    first=${first%-*}
    place=$(_tb_pv_place "$pv") || { _tb_say "no physical volume $pv"; return 1; }
    read -r majmin image pstart <<<"$place"
    pe=$(_tb_lvm_value pvs pe_start "$pv") || return 1
    devs+=("$majmin $(((pe + first * ext) / 512))")
    bases+=($((pstart + pe + first * ext)))
    images+=("$image")
    grep -qx "${pv#/dev/}" "$dir/slaves" || echo "${pv#/dev/}" >>"$dir/slaves"
  done
  case $type in
    linear)
      echo "$((start / 512)) $((size / 512)) linear ${devs[0]}" >>"$table"
      echo "${images[0]} ${bases[0]} $size" >>"$pieces" ;;
    striped)
      echo "$((start / 512)) $((size / 512)) striped $stripes $((chunk / 512)) ${devs[*]}" >>"$table"
      local k s
      for ((k = 0; k < size / chunk; k++)); do # chunk k: stripe k % N, row k / N
        s=$((k % stripes))
        echo "${images[s]} $((bases[s] + k / stripes * chunk)) $chunk" >>"$pieces"
      done ;;
    *) _tb_say "tb_lv_activate: segment type $type is not emulated"; return 1 ;;
  esac
}

# Serves $dir/pieces as one FUSE file, attaches a loop device to it and shows
# it as DM in /sys/block and /dev, with holders/slaves links to its physical
# volumes. The file is named after the work directory, so `testbed.sh gc`
# recognises the loop device even after the namespace (and the mount) died.
_tb_dm_attach() {
  local dm=$1 file loop ln real devno slave sdir
  file=${TB_WORK##*/}-$dm
  "$BF_SEGMENT_FILE_EXE" "$dir/fs" "$file" "$dir/pieces" >>"$dir/fs.log" 2>&1 &
  echo $! >"$dir/pid"
  tb_wait_for 'test -e "$dir/fs/$file" || ! tb_running "$(<"$dir/pid")"' 5 &&
    [[ -e $dir/fs/$file ]] || { _tb_say "segment file for $dm did not start:"; cat "$dir/fs.log" >&2; return 1; }
  loop=$(tb_loop_attach "$dir/fs/$file") || return 1
  echo "$loop" >"$dir/loop"
  ln=${loop#/dev/}
  real=$TB_WORK/realsys/block/$ln
  _tb_copy_attrs "$real" "/sys/block/$dm" "$ln" "$dm" || return 1
  _tb_copy_attrs "$real/queue" "/sys/block/$dm/queue" "$ln" "$dm"
  mkdir -p "/sys/block/$dm/dm" "/sys/block/$dm/holders" "/sys/block/$dm/slaves"
  cp "$dir/name" "/sys/block/$dm/dm/name"
  cp "$dir/uuid" "/sys/block/$dm/dm/uuid"
  echo 0 >"/sys/block/$dm/dm/suspended"
  while read -r slave; do
    _tb_link_slave "$dm" "$slave" || return 1
  done <"$dir/slaves"
  devno=$(<"$real/dev")
  echo "$devno" >"$dir/majmin"
  cp "$dir/table" "$TB_WORK/stacked/tables/$devno"
  ln -s "../../block/$dm" "/sys/dev/block/$devno"
  ln -s "../../block/$dm" "/sys/class/block/$dm"
  mknod -m 660 "/dev/$dm" b "${devno%:*}" "${devno#*:}"
  # lsblk finds a dm device's path through dm/name.
  mkdir -p /dev/mapper
  ln -s "../$dm" "/dev/mapper/$(<"$dir/name")"
}

# Shows HOLDER (a /sys/block entry) as built on SLAVE (sdx2, sdy, md127):
# HOLDER/slaves/SLAVE and SLAVE's holders/HOLDER, linked as the kernel does.
_tb_link_slave() {
  local holder=$1 slave=$2 sdir
  sdir=$(readlink -f "/sys/class/block/$slave") || return 1
  mkdir -p "/sys/block/$holder/slaves" "$sdir/holders"
  ln -s "../..${sdir#/sys/block}" "/sys/block/$holder/slaves/$slave" || return 1
  if [[ -f $sdir/partition ]]; then # /sys/block/sdx/sdx2/holders
    ln -s "../../../$holder" "$sdir/holders/$holder"
  else # a whole disk or stacked entry: /sys/block/sdy/holders
    ln -s "../../$holder" "$sdir/holders/$holder"
  fi
}

# tb_dm_table DM TABLE: replaces what the dmsetup double reports for DM (one
# table line per line of TABLE).
tb_dm_table() {
  local majmin
  majmin=$(<"$TB_WORK/stacked/$1/majmin") || return 1
  printf '%s\n' "$2" >"$TB_WORK/stacked/tables/$majmin"
}

# tb_stacked_entry NAME SIZE_MIB [MEMBER...]: a block device named like a
# stacked one (md127, zram0, dm-7): a loop device over a sparse file, listed
# in /sys/block and /dev under NAME. Its bytes are its own; MEMBERs (sdx2,
# sdy, another entry) are only shown as its slaves, as an array's members
# would be. The agent must never count it as a disk; it can be mounted or be
# a physical volume.
tb_stacked_entry() {
  local name=$1 mib=$2 img loop real member
  img=$TB_WORK/img/stacked-$name.img
  mkdir -p "$TB_WORK/stacked"
  truncate -s "${mib}M" "$img" && echo "$img" >"$TB_WORK/stacked/$name.img" || return 1
  loop=$(tb_loop_attach "$img") || return 1
  real=$TB_WORK/realsys/block/${loop#/dev/}
  _tb_copy_attrs "$real" "/sys/block/$name" "${loop#/dev/}" "$name" || return 1
  _tb_copy_attrs "$real/queue" "/sys/block/$name/queue" "${loop#/dev/}" "$name"
  mkdir -p "/sys/block/$name/holders" "/sys/block/$name/slaves"
  ln -s "../../block/$name" "/sys/dev/block/$(<"$real/dev")"
  ln -s "../../block/$name" "/sys/class/block/$name"
  mknod -m 660 "/dev/$name" b "$(cut -d: -f1 "$real/dev")" "$(cut -d: -f2 "$real/dev")" || return 1
  for member in "${@:3}"; do _tb_link_slave "$name" "$member" || return 1; done
}

# For tb_expected_image: puts the kept snapshot of each emulated volume onto
# DISK's expected image OUT, piece by piece, where the volume's pieces lie on
# DISK. Prints what was replaced.
_tb_dm_expected() {
  local disk=$1 out=$2 img d dm kept image at len pos
  img=$(tb_disk_image "$disk")
  for d in "$TB_WORK"/stacked/dm-*; do
    [[ -f $d/pieces ]] || continue
    dm=${d##*/}
    kept=$TB_WORK/kept/$dm.img
    [[ -f $kept ]] || continue
    pos=0
    while read -r image at len; do
      if [[ $image == "$img" ]]; then
        dd if="$kept" of="$out" bs=64K iflag=skip_bytes,count_bytes oflag=seek_bytes \
          skip="$pos" seek="$at" count="$len" conv=notrunc status=none || return 1
        echo "  $disk: $dm bytes $pos..$((pos + len)) (at $at) compared with its snapshot"
      fi
      pos=$((pos + len))
    done <"$d/pieces"
  done
}
