# shellcheck shell=bash
# Doubles of the snapshot module: the module list in the faked /proc/modules,
# the kmod tree installed beside the agent (Makefile and tools/dbdctl, see
# kmod_double/), and the frozen copies that stand for /dev/datto<N> (made and
# removed by the dbdctl double through _tb_snap_setup / _tb_snap_destroy).
# Sourced by testbed.sh, and by the dbdctl double itself.

# tb_fake_modules loaded|not_loaded|loaded_late
# loaded_late lists the module after the first 8 KiB of the file.
tb_fake_modules() {
  local i
  {
    echo "ext4 1015808 1 - Live 0x0000000000000000"
    echo "mbcache 16384 1 ext4, Live 0x0000000000000000"
    case $1 in
      loaded) echo "dattobd 241664 0 - Live 0x0000000000000000" ;;
      not_loaded) ;;
      loaded_late)
        for ((i = 0; i < 200; i++)); do
          printf 'filler_mod_%03d 16384 0 - Live 0x0000000000000000\n' "$i"
        done
        echo "dattobd 241664 0 - Live 0x0000000000000000" ;;
      *) _tb_say "tb_fake_modules loaded|not_loaded|loaded_late"; return 1 ;;
    esac
  } >/proc/modules
}

# tb_install_kmod DIR: only the kmod double, as DIR/kmod (no dattobd.ko yet).
tb_install_kmod() {
  local dir=$1
  mkdir -p "$dir/kmod/tools"
  rm -f "$dir/kmod/dattobd.ko"
  cp "$TB_E2E_DIR/kmod_double/Makefile" "$dir/kmod/"
  cp "$TB_E2E_DIR/kmod_double/tools/dbdctl" "$dir/kmod/tools/"
  chmod +x "$dir/kmod/tools/dbdctl"
}

# tb_keep_snapshots AGENT_DIR: wraps the agent's dbdctl double so that every
# snapshot is also copied to $TB_WORK/kept/<volume>.img while it exists. A
# mounted file system writes its superblock again after the snapshot (freeze
# and thaw), so its replica must equal the snapshot, not the live volume.
tb_keep_snapshots() {
  local tools=$1/kmod/tools
  mkdir -p "$TB_WORK/kept"
  mv "$tools/dbdctl" "$tools/dbdctl.testbed" || return 1
  cat >"$tools/dbdctl" <<WRAPPER
#!/usr/bin/env bash
"\$(dirname "\$0")/dbdctl.testbed" "\$@" || exit
if [[ \$1 == setup-snapshot && -e /dev/datto\${@: -1} ]]; then
  vol=\${@: -3:1}
  dd if=/dev/datto\${@: -1} of="$TB_WORK/kept/\${vol##*/}.img" bs=1M status=none
fi
WRAPPER
  chmod +x "$tools/dbdctl"
}

# tb_forget_snapshots: drops the copies tb_keep_snapshots kept, so that the
# next tb_check_replicas compares a volume that was not snapshotted again
# (unmounted since) with its raw disk.
tb_forget_snapshots() { rm -f "$TB_WORK"/kept/*.img; }

# Makes /dev/datto<N> a frozen copy of volume VOL; see kmod_double/tools/dbdctl.
_tb_snap_setup() {
  local vol=$1 n=$2 mp copy loop devno
  mp=$(awk -v v="$vol" '$1 == v { print $2; exit }' /proc/mounts)
  mp=$(printf '%b' "$mp") # /proc/mounts escapes spaces as \040
  copy=$TB_WORK/snap/datto$n.img
  [[ -n $mp ]] && { fsfreeze -f "$mp" || return 1; }
  # O_DIRECT: the block device's page cache can hold pages that the mounted
  # file system has since overwritten with its own writes.
  dd if="$vol" of="$copy" bs=1M iflag=direct status=none
  local rc=$?
  [[ -n $mp ]] && fsfreeze -u "$mp"
  ((rc == 0)) || { rm -f "$copy"; return 1; }
  loop=$(tb_loop_attach -r "$copy") || { rm -f "$copy"; return 1; }
  echo "$loop" >"$TB_WORK/snap/datto$n.loop"
  devno=$(<"$TB_WORK/realsys/block/${loop#/dev/}/dev")
  # The real module also lists its devices in /sys/block; the agent skips them.
  mkdir -p "/sys/block/datto$n/queue"
  echo "$devno" >"/sys/block/datto$n/dev"
  echo 1 >"/sys/block/datto$n/ro"
  cat "$TB_WORK/realsys/block/${loop#/dev/}/size" >"/sys/block/datto$n/size"
  ln -sfn "../../block/datto$n" "/sys/dev/block/$devno"
  mknod -m 440 "/dev/datto$n" b "${devno%:*}" "${devno#*:}"
}

_tb_snap_destroy() {
  local n=$1 loop devno
  [[ -e /dev/datto$n ]] || return 1
  devno=$(<"/sys/block/datto$n/dev") 2>/dev/null
  rm -f "/dev/datto$n"
  rm -rf "/sys/block/datto$n"
  [[ -n $devno ]] && rm -f "/sys/dev/block/$devno"
  loop=$(cat "$TB_WORK/snap/datto$n.loop" 2>/dev/null)
  [[ -n $loop ]] && tb_loop_detach "$loop"
  # Keep what the snapshot showed, so scenarios can compare the replica's
  # volume range with the snapshot's content byte for byte.
  mv -f "$TB_WORK/snap/datto$n.img" "$TB_WORK/snap/last-datto$n.img" 2>/dev/null
  rm -f "$TB_WORK/snap/datto$n.loop"
}
