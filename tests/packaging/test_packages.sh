#!/usr/bin/env bash
# Builds the two Debian packages from the build tree, runs lintian on them,
# installs them into a throw-away copy of this machine's root (an overlay in a
# private mount namespace, entered with chroot: nothing reaches the host) and
# checks what an operator gets: the executables answer --help and --version
# from their installed paths, the server's user and 0700 data directory
# exist, the unit is installed but not enabled and passes systemd-analyze
# verify; removal and purge leave the replicas' directory alone.
# Usage: test_packages.sh BUILD_DIR. Exit 77 when it cannot run here.
set -u
build=${1:?usage: test_packages.sh BUILD_DIR}
fails=0
check() { # check DESCRIPTION CMD...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}
skip() { echo "skip: $*" >&2; exit 77; }

[[ $(id -u) -eq 0 ]] || skip "needs root (mount namespace, chroot)"
for t in cpack dpkg-deb lintian unshare systemd-analyze; do
  command -v "$t" >/dev/null || skip "$t missing (run scripts/setup.sh)"
done
grep -qw overlay /proc/filesystems || skip "no overlay file system"

work=$(mktemp -d /tmp/bf-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
agent_deb=$(ls "$work"/out/blockferry-agent_*.deb 2>/dev/null)
server_deb=$(ls "$work"/out/blockferry-server_*.deb 2>/dev/null)
[[ -f $agent_deb && -f $server_deb ]] || { echo "FAIL packages not built:"; cat "$work/cpack.log"; exit 1; }

# Every tag lintian still reports is either fixed or overridden with a reason
# in the package (usr/share/lintian/overrides).
check "lintian reports no error or warning" \
  lintian --fail-on error,warning "$agent_deb" "$server_deb"
check "server dependencies come from its shared libraries" \
  bash -c 'dpkg-deb -f "$1" Depends | grep -q "libuv1" && dpkg-deb -f "$1" Depends | grep -q adduser' _ "$server_deb"
check "no test double in the agent package" \
  bash -c '! dpkg-deb -c "$1" | grep -qE "kmod|dbdctl|insmod"' _ "$agent_deb"

# The installation, inside a private mount namespace on an overlay of "/".
cat >"$work/inside.sh" <<'INSIDE'
set -u
root=$1; agent_deb=$2; server_deb=$3
mount --make-rprivate /
mount -t tmpfs bfpkg "$root" || exit 1
mkdir -p "$root"/{up,wk,fs}
mount -t overlay bfroot -o lowerdir=/,upperdir="$root/up",workdir="$root/wk" "$root/fs" || exit 1
fs=$root/fs
mount -t proc proc "$fs/proc" && mount --bind /dev "$fs/dev" && mount -t tmpfs run "$fs/run" &&
  mount -t tmpfs tmp "$fs/tmp" || exit 1
cp "$agent_deb" "$server_deb" "$fs/tmp/"
exec chroot "$fs" /bin/bash -s "/tmp/${agent_deb##*/}" "/tmp/${server_deb##*/}"
INSIDE
cat >"$work/checks.sh" <<'CHECKS'
set -u
fails=0
check() { local w=$1; shift; if "$@"; then echo "ok   $w"; else echo "FAIL $w"; fails=$((fails + 1)); fi; }
export DEBIAN_FRONTEND=noninteractive
# A machine that never had the package: no user, no directory.
userdel blockferry >/dev/null 2>&1; groupdel blockferry >/dev/null 2>&1; rm -rf /var/lib/blockferry
check "packages install" dpkg -i "$1" "$2"
version=$(dpkg-deb -f "$2" Version)
check "server --version from /usr/bin" test "$(/usr/bin/blockferry-server --version)" = "blockferry-server $version"
check "server --help from /usr/bin" bash -c '/usr/bin/blockferry-server --help | grep -q -- "--dir DIR"'
check "agent --version from /opt/blockferry" test "$(/opt/blockferry/blockferry --version)" = "blockferry $version"
check "agent --help from /opt/blockferry" bash -c 'cd / && /opt/blockferry/blockferry --help | grep -q "usage: blockferry"'
check "system user blockferry" bash -c 'getent passwd blockferry | grep -q ":/var/lib/blockferry:/usr/sbin/nologin$"'
check "/var/lib/blockferry is blockferry's, mode 0700" test "$(stat -c '%U:%G %a' /var/lib/blockferry)" = "blockferry:blockferry 700"
check "options file is a conffile" bash -c 'dpkg-query -W -f="\${Conffiles}" blockferry-server | grep -q /etc/default/blockferry-server'
check "man page installed" test -s /usr/share/man/man1/blockferry-server.1.gz
check "unit installed, not enabled" test "$(systemctl is-enabled blockferry-server 2>/dev/null)" = disabled
check "unit passes systemd-analyze verify" systemd-analyze verify /lib/systemd/system/blockferry-server.service
check "the server runs as its user on its directory" \
  bash -c 'timeout 3 setpriv --reuid=blockferry --regid=blockferry --init-groups \
    /usr/bin/blockferry-server --dir /var/lib/blockferry --listen 127.0.0.1:0 >/tmp/srv.log 2>&1; [ $? = 124 ]'
echo replica >/var/lib/blockferry/keep
check "packages remove" dpkg -r blockferry-agent blockferry-server
check "executables gone" test ! -e /usr/bin/blockferry-server -a ! -e /opt/blockferry/blockferry
check "purge keeps the replicas" bash -c 'dpkg --purge blockferry-server >/dev/null && test -f /var/lib/blockferry/keep'
check "purge keeps the user that owns the replicas" bash -c 'getent passwd blockferry >/dev/null && test "$(stat -c %U /var/lib/blockferry)" = blockferry'
exit $((fails > 0))
CHECKS
mkdir -p "$work/root"
unshare --mount --fork bash "$work/inside.sh" "$work/root" "$agent_deb" "$server_deb" <"$work/checks.sh" ||
  fails=$((fails + 1))

if ((fails)); then echo "$fails check group(s) failed"; exit 1; fi
echo "all package checks passed"
