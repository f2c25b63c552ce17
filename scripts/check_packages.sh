#!/usr/bin/env bash
# Builds the Debian packages and checks them as an administrator would meet them: lintian, the
# systemd units, an install of the three with apt-get, each installed program started once, and
# the removal. Needs root (it installs into this machine) and the build/ tree of scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
step() { printf '\n== %s\n' "$*"; }

step "packages"
bash scripts/package.sh
debs=(dist/orvik-viewer_*.deb dist/orvik-host_*.deb dist/orvik-relay_*.deb)
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Package Version Depends Recommends
done

step "lintian"
# Errors fail the check; the warnings kept are explained in packaging/README.md.
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"

step "install"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "./${debs[0]}" \
  "./${debs[1]}" "./${debs[2]}" >/dev/null
dpkg-query -W orvik-viewer orvik-host orvik-relay

step "systemd-analyze verify"
systemd-analyze verify /lib/systemd/system/orvik-host.service /lib/systemd/system/orvik-relay.service
getent passwd orvik-host

work=$(mktemp -d)
relay_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step "each program once"
orvik-viewer-cli --help | head -1
orvik-host --version
orvik-relay --version
# The relay from its installed configuration, moved to a free loopback port.
orvik-relay --config /etc/orvik/orvik-relay.conf --listen 127.0.0.1:0 >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 100); do grep -q '^listen ' "$work/relay.out" && break; sleep 0.1; done
address=$(sed -n 's/^listen //p' "$work/relay.out")
[ -n "$address" ] || { cat "$work/relay.err"; exit 1; }
curl -fsS "http://$address/health"
curl -fsS "http://$address/metrics" | grep -m3 orvik_relay_accepted
kill "$relay_pid"; wait "$relay_pid"; relay_pid=""
# Credentials as an administrator manages them: root, the service's configuration file, the state
# folder the package made for the service's account; what is written stays that account's.
"${sudo_cmd[@]}" orvik-host credential issue --config /etc/orvik/orvik-host.conf | grep -E '^(credential-id|expires) '
"${sudo_cmd[@]}" orvik-host credential list --config /etc/orvik/orvik-host.conf
"${sudo_cmd[@]}" stat -c '%U %a %n' /var/lib/orvik-host /var/lib/orvik-host/*
[ -z "$("${sudo_cmd[@]}" find /var/lib/orvik-host ! -user orvik-host)" ] || { echo "root-owned files in the state folder"; exit 1; }
# The desktop application: up to its ready line in the log, then a clean stop.
mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
  orvik-viewer >"$work/viewer.log" 2>&1 &
viewer_pid=$!
log="$work/home/data/Orvik Viewer/logs/viewer-ui.log"
for _ in $(seq 300); do grep -qs desktop_ready "$log" && break; sleep 0.1; done
grep -s desktop_ready "$log" || { cat "$work/viewer.log"; exit 1; }
kill -TERM "$viewer_pid"; wait "$viewer_pid"
echo "orvik-viewer exited $?"
grep -q 'x-scheme-handler/orvik-viewer' /usr/share/applications/orvik-viewer.desktop

step "removal"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y orvik-viewer orvik-host orvik-relay >/dev/null
for path in /usr/bin/orvik-viewer /usr/bin/orvik-host /usr/bin/orvik-relay /etc/orvik /lib/systemd/system/orvik-host.service \
  /var/lib/orvik-host; do
  [ ! -e "$path" ] || { echo "left behind: $path"; exit 1; }
done
echo "packages checked"
