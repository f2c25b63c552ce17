#!/usr/bin/env bash
# Runs a test program against a real gnome-keyring-daemon in a private D-Bus session, with a home
# folder of its own: the user's own keyring is never touched. Exit 77 (skipped) without the tools,
# except under CI=true, where the bootstrap has installed them.
set -euo pipefail

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/bootstrap.sh installs dbus and gnome-keyring)"
    [ "${CI:-}" = "true" ] && exit 1
    exit 77
  fi
done

# Under the sanitizers: what GLib keeps until exit is not ours to report.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan_glib.supp"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"

# The daemon makes the login keyring with this password and unlocks it; it reads it from stdin.
# An empty password leaves the keyring uncreated, so a throwaway one it is.
dbus-run-session -- bash -c '
  printf %s throwaway-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring "$@"
