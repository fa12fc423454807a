#!/usr/bin/env bash
# Checks the Debian package made by scripts/package: its file list, its control fields, lintian,
# the desktop entry and the user unit; runs the executable from an extracted copy; then installs
# it for real with apt and removes it again, and checks that nothing is left behind.
#   check_package.sh [--no-install]      (run from the source folder, as root for the install part)
set -euo pipefail
cd "$(dirname "$0")/../.."
install_for_real=1
[ "${1:-}" = "--no-install" ] && install_for_real=0

fails=0
ok()   { printf '  ok   %s\n' "$*"; }
bad()  { printf '  FAIL %s\n' "$*"; fails=$((fails + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }

deb=$(ls build/zentrill_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "no package in build/: run scripts/package first" >&2; exit 1; }
echo "package: $deb"
work=$(mktemp -d /tmp/zentrill-pkgtest-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# File list: what a desktop install needs, under /usr only, nothing from the build tree.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/files"
want=(/usr/bin/zentrill /usr/lib/zentrill/zentrill-window /usr/share/applications/zentrill.desktop /usr/lib/systemd/user/zentrill.service
      /usr/share/man/man1/zentrill.1.gz /usr/share/doc/zentrill/copyright /usr/share/doc/zentrill/changelog.gz)
for size in 16 24 32 48 64 128 256 512; do want+=("/usr/share/icons/hicolor/${size}x${size}/apps/zentrill.png"); done
for f in "${want[@]}"; do check "holds $f" grep -qx "$f" "$work/files"; done
check "everything lies under /usr" bash -c "! grep -v '^/usr/\\?' '$work/files' | grep -v '^/\$' | grep -q ."
check "nothing from the build tree" bash -c "! grep -Eq 'CMakeFiles|/build|\\.o\$|\\.a\$|include/' '$work/files'"

# Control fields.
version=$(dpkg-deb -f "$deb" Version)
check "version $version matches the program's" grep -q "\"v$version\"" src/app/cli.h
check "libraries worked out as dependencies" bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libgtk-3-0' && dpkg-deb -f '$deb' Depends | grep -q 'libwebkit2gtk-4.1-0' && dpkg-deb -f '$deb' Depends | grep -q 'libasound2' && dpkg-deb -f '$deb' Depends | grep -q 'libsqlite3-0'"
check "libraries loaded on first use named as dependencies" bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libcurl4' && dpkg-deb -f '$deb' Depends | grep -q 'libzip4'"
check "nodejs recommended" bash -c "dpkg-deb -f '$deb' Recommends | grep -qw nodejs"

# lintian: no errors (warnings are printed for the reader).
lintian --allow-root --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1 || true
sed 's/^/    /' "$work/lintian"
check "lintian reports no errors" bash -c "! grep -q '^E:' '$work/lintian'"

# Extracted copy: runs, and a headless start answers /health.
dpkg -x "$deb" "$work/root"
check "desktop entry validates" desktop-file-validate "$work/root/usr/share/applications/zentrill.desktop"
check "extracted executable reports its version" bash -c "'$work/root/usr/bin/zentrill' -version | grep -qx 'Zentrill v$version'"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$work/root/usr/bin/zentrill" -no-tray -port "$port" -config "$work/config.json" >"$work/server.log" 2>&1 &
server_pid=$!
healthy=0
for _ in $(seq 1 100); do
  if curl -sf "http://127.0.0.1:$port/health" 2>/dev/null | grep -q '"status":"ok"'; then healthy=1; break; fi
  sleep 0.1
done
check "headless start of the extracted executable answers /health" test "$healthy" = 1
kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; server_pid=""

if [ "$install_for_real" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if dpkg-query -W -f='${Status}' zentrill 2>/dev/null | grep -q "install ok installed"; then
    apt-get remove -y -q zentrill >/dev/null
  fi
  check "apt installs the package" apt-get install -y -q --no-install-recommends "$(realpath "$deb")" >"$work/apt.log" 2>&1
  dpkg -L zentrill > "$work/installed"
  check "installed executable runs" bash -c "/usr/bin/zentrill -version | grep -q 'v$version'"
  check "installed window program is executable" test -x /usr/lib/zentrill/zentrill-window
  check "installed program links no toolkit" bash -c "! ldd /usr/bin/zentrill | grep -Eq 'gtk|webkit|javascriptcore|gstreamer|libsoup'"
  check "user unit verifies" systemd-analyze verify /usr/lib/systemd/user/zentrill.service
  check "apt removes the package" apt-get purge -y -q zentrill >>"$work/apt.log" 2>&1
  left=""
  while read -r p; do
    [ -f "$p" ] || [ -L "$p" ] && left="$left $p"
  done < "$work/installed"
  check "no installed file left after removal" test -z "$left"
  [ -n "$left" ] && echo "    left:$left"
fi

if [ "$fails" -gt 0 ]; then echo "package check: $fails failed"; exit 1; fi
echo "package check: all passed"
