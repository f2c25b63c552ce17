#!/usr/bin/env bash
# The Windows installer under Wine in a private prefix: a silent install with the host service
# (/S /HOST=1), its files, uninstall entry, Start-menu link and running service, a Linux viewer
# served by that service; then the silent uninstall and every one of those gone again.
# The installer is ORVIK_SETUP_EXE, else made here from ORVIK_BUILD_WINDOWS with the project's script.
set -euo pipefail
source "$(dirname "$0")/wine_prefix.sh"

work="$(mktemp -d /tmp/orvik-installer.XXXXXX)"
gateway_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
  rm -rf "$work"
  wine_prefix_cleanup
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
# Polls a condition (a command) until it holds or the deadline (seconds) passes.
wait_until() {
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

setup="${ORVIK_SETUP_EXE:-}"
if [ -z "$setup" ]; then
  version=$(sed -n 's/^project(orvik_viewer VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
  mkdir -p "$work/stage"
  for program in src/cli/orvik-viewer-cli tools/host/orvik-host tools/relay/orvik-relay; do
    x86_64-w64-mingw32-strip -o "$work/stage/$(basename "$program").exe" "$ORVIK_BUILD_WINDOWS/$program.exe"
  done
  setup="$work/orvik-setup-$version.exe"
  makensis -V1 -DVERSION="$version" -DSTAGE="$work/stage" -DOUTFILE="$setup" "$repo/packaging/windows/orvik-setup.nsi"
fi
echo "installer $setup ($(stat -c %s "$setup") bytes)"

# The service's gateway, and its options: loopback only, no beacons sent anywhere.
mkdir -p "$work/site"
head -c 1048576 /dev/urandom > "$work/site/large.bin"
python3 "$here/static_gateway.py" "$work/site" > "$work/gateway.port" &
gateway_pid=$!
wait_until 20 test -s "$work/gateway.port" || fail "the gateway did not start"
gateway_port=$(cat "$work/gateway.port")
beacon_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/orvik-host.conf" <<CONF
gateway = 127.0.0.1:$gateway_port
listen = 127.0.0.1:0
beacon-target = 127.0.0.1:$beacon_port
no-candidates
CONF

dir="$WINEPREFIX/drive_c/Program Files/Orvik Viewer"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvikViewer'
link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Orvik Viewer/Orvik Viewer CLI.lnk"
state="$WINEPREFIX/drive_c/ProgramData/Orvik Host"
service_running() { wine sc query OrvikHost 2>/dev/null | grep -q "RUNNING"; }
service_known() { wine sc query OrvikHost >/dev/null 2>&1; }

# Wine ends its services once no other Wine program runs: a console waiting on its input keeps
# them alive for the test (it ends with the prefix).
coproc keeper { wine cmd >/dev/null 2>&1; }

started=$(date +%s)
wine "$setup" /S /HOST=1 "/HOSTCONFIG=Z:${work//\//\\}\\orvik-host.conf" || fail "the silent install exited with $?"
# The installer returns once its sections ran; Wine's start of the service may still be under way.
wait_until 60 service_running || fail "the OrvikHost service is not running"
echo "installed in $(( $(date +%s) - started )) s"
for file in orvik-viewer-cli.exe orvik-relay.exe orvik-host.exe uninstall.exe; do
  [ -f "$dir/$file" ] || fail "$file was not installed"
  echo "  installed $file ($(stat -c %s "$dir/$file") bytes)"
done
wine reg query "$key" /v UninstallString >/dev/null 2>&1 || fail "no uninstall entry"
[ -f "$link" ] || fail "no Start-menu link"
wait_until 60 grep -q "serving" "$state/orvik-host.log" || fail "the service log says nothing of serving"
echo "  service running, log: $(grep -c . "$state/orvik-host.log") lines"

# The service serves: a credential from an administrator's console, a Linux viewer through it.
invite=$(wine "$dir/orvik-host.exe" credential issue | sed -n 's/^invite //p' | tr -d '\r')
[ -n "$invite" ] || fail "credential issue printed no invitation"
(
  export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" ORVIK_LAN_BEACON_PORT="$beacon_port"
  coproc viewer { "$ORVIK_BUILD_LINUX/src/cli/orvik-viewer-cli" --no-browser "$invite" 2>"$work/viewer.err"; }
  port=""
  while read -r -t 120 line <&"${viewer[0]}"; do
    case "$line" in
      '{"event":"proxy-address"'*) port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' <<<"$line"); break ;;
    esac
  done
  [ -n "$port" ] || { cat "$work/viewer.err"; fail "the viewer did not connect to the service"; }
  curl -sf -o "$work/got.bin" "http://127.0.0.1:$port/large.bin" || fail "no file through the service"
  exec {viewer[1]}>&-
  wait "$viewer_PID" || fail "the viewer exited with $?"
)
cmp -s "$work/got.bin" "$work/site/large.bin" || fail "the file arrived changed"
echo "  a Linux viewer fetched $(stat -c %s "$work/got.bin") bytes through the service, byte-exact"

exec {keeper[1]}>&-
wait "$keeper_PID" || true
started=$(date +%s)
wine "$dir/uninstall.exe" /S
# The uninstaller runs from a copy of itself and returns at once: the end of every Wine process is
# the uninstall's end.
timeout 120 wineserver -w || fail "Wine did not go idle after the uninstall"
echo "uninstalled in $(( $(date +%s) - started )) s"
[ ! -e "$dir" ] || fail "the install folder is left: $(ls "$dir")"
[ ! -e "$link" ] && [ ! -e "$(dirname "$link")" ] || fail "the Start-menu entry is left"
! wine reg query "$key" >/dev/null 2>&1 || fail "the uninstall entry is left"
! service_known || fail "the OrvikHost service is still registered"
grep -q "service_stopped code=0" "$state/orvik-host.log" || fail "the service did not stop cleanly"
echo "  files, uninstall entry, Start-menu entry and service removed; the service stopped cleanly"
echo "  kept: the service's state folder ($(ls "$state" | tr '\n' ' '))"
echo "PASS installer"
