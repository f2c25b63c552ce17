# Sourced by the *_test.sh scripts here: the build folders and a private Wine prefix, made now and
# removed (its wineserver stopped first) when the script exits, failed or not.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
export ORVIK_BUILD_WINDOWS="${ORVIK_BUILD_WINDOWS:-$repo/build-windows}"
export ORVIK_BUILD_LINUX="${ORVIK_BUILD_LINUX:-$repo/build}"
export WINEDEBUG=-all
WINEPREFIX="$(mktemp -d /tmp/orvik-wine.XXXXXX)"
export WINEPREFIX

wine_prefix_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap wine_prefix_cleanup EXIT

started=$(date +%s)
wineboot -i >/dev/null 2>&1
echo "wine prefix $WINEPREFIX ready in $(( $(date +%s) - started )) s"
