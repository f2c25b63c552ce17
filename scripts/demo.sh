#!/usr/bin/env bash
# Installs, builds what the demo needs and runs the whole chain on loopback: a demo gateway
# (nginx), orvik-relay, orvik-host in front of the gateway, and the viewer connected with the
# host's invitation link. With a display that is the desktop application (the microscope page
# opens in its remote window; quit from the tray icon or with Ctrl+C here); without one it is the
# headless orvik-viewer-cli, and the proxy URL is printed. Ctrl+C stops every process it started.
set -euo pipefail
cd "$(dirname "$0")/.."

desktop=1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  desktop=0
  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): running the headless demo instead."
fi

bash scripts/bootstrap.sh
bin=${ORVIK_DEMO_BUILD_DIR:-build}
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvik-ccache}"
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
cmake -S . -B "$bin" -G Ninja -DORVIK_WERROR=ON >/dev/null
viewer_target=orvik-viewer-cli
[ "$desktop" = 1 ] && viewer_target=orvik-viewer
cmake --build "$bin" -j "$(nproc)" --target orvik-host orvik-relay "$viewer_target"

work=$(mktemp -d /tmp/orvik-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
wait_line() {  # file prefix -> the rest of the first line starting with prefix
  for _ in $(seq 200); do
    line=$(grep -m1 "^$2" "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line#"$2"}"; return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}

# The gateway: a page with a live image, a file to download, /host/health.
gateway_port=$(free_port SOCK_STREAM)
mkdir -p "$work/www" "$work/tmp"
cp -r demo/www/. "$work/www/"
head -c 20000000 /dev/urandom > "$work/www/sample.bin"
sed -e "s|@DIR@|$work|g" -e "s|@ROOT@|$work/www|g" -e "s|@PORT@|$gateway_port|g" demo/nginx.conf.in > "$work/nginx.conf"
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)

relay_port=$(free_port SOCK_STREAM)
"$bin/tools/relay/orvik-relay" --listen "127.0.0.1:$relay_port" > "$work/relay.out" &
pids+=($!)
wait_line "$work/relay.out" "listen " > /dev/null

# The host announces itself to the viewer over loopback only, and offers only loopback for a
# direct path.
host_port=$(free_port SOCK_DGRAM)
beacon_port=$(free_port SOCK_DGRAM)
"$bin/tools/host/orvik-host" --gateway "127.0.0.1:$gateway_port" --listen "127.0.0.1:$host_port" \
  --state-dir "$work/host" --relay "http://127.0.0.1:$relay_port" --name "Demo microscope" \
  --candidate 127.0.0.1 --beacon-target "127.0.0.1:$beacon_port" > "$work/host.out" 2> "$work/host.err" &
pids+=($!)
invite=$(wait_line "$work/host.out" "invite ")
echo "host invitation: $invite"

# The viewer's settings, log and link registration stay in the demo's folder.
export XDG_DATA_HOME="$work/viewer-data" XDG_CONFIG_HOME="$work/viewer-config"
export ORVIK_LAN_BEACON_PORT="$beacon_port" ORVIK_CANDIDATE_ADDRESSES=127.0.0.1

if [ "$desktop" = 1 ]; then
  "$bin/src/app/orvik-viewer" "$invite" > "$work/viewer.out" 2> "$work/viewer.err" &
  viewer=$!
  pids+=($viewer)
  echo
  echo "Orvik Viewer is connecting; the demo microscope's page opens in its remote window."
  echo "Quit from the tray icon (退出) or press Ctrl+C here. Log: $XDG_DATA_HOME/Orvik Viewer/logs/viewer-ui.log"
  status=0
  wait "$viewer" || status=$?
  if [ "$status" != 0 ]; then cat "$work/viewer.err" >&2; fi
  exit "$status"
fi

# The headless viewer keeps its session while its stdin stays open.
mkfifo "$work/viewer.in"
"$bin/src/cli/orvik-viewer-cli" "$invite" < "$work/viewer.in" > "$work/viewer.out" 2> "$work/viewer.err" &
pids+=($!)
exec 3> "$work/viewer.in"
status=$(wait_line "$work/viewer.out" '{"id":"connect","ok":true,"result":')
proxy=$(grep -o '"proxyUrl":"[^"]*"' <<< "$status" | head -n 1 | cut -d'"' -f4)

echo
echo "Connected. Open $proxy/ in a browser (the demo microscope's page, through the tunnel)."
echo "Try: curl -s $proxy/host/health"
echo "Ctrl+C stops everything."
while true; do sleep 3600; done
