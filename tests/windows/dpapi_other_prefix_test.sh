#!/usr/bin/env bash
# A credential sealed by one Windows account must not open under another: sealed in one Wine prefix,
# opened in a second. Wine 8's DPAPI binds blobs to no account at all (every prefix opens every
# blob); where that shows, the case is skipped (77) and says so rather than passing.
set -euo pipefail
tool="$ORVIK_BUILD_WINDOWS/tests/unit/platform/platform_seal_tool.exe"
work=$(mktemp -d /tmp/orvik-dpapi.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  for prefix in "$work/a" "$work/b"; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

printf 'OV1.eyJuIjoiYWJjIn0' >"$work/plain"
WINEPREFIX="$work/a" USER=alice wineboot -i >/dev/null 2>&1
WINEPREFIX="$work/b" USER=bob wineboot -i >/dev/null 2>&1
WINEPREFIX="$work/a" wine "$tool" seal "$work/plain" "$work/sealed"
# Its own account opens it.
WINEPREFIX="$work/a" wine "$tool" open "$work/sealed" "$work/opened-a"
cmp "$work/plain" "$work/opened-a"

rc=0
WINEPREFIX="$work/b" wine "$tool" open "$work/sealed" "$work/opened-b" 2>"$work/why" || rc=$?
if [ "$rc" = 1 ]; then
  grep -q '^Windows 凭据解密失败: ' "$work/why"
  echo "refused in the other prefix: $(cat "$work/why")"
  exit 0
fi
if [ "$rc" = 0 ] && cmp -s "$work/plain" "$work/opened-b"; then
  echo "the other prefix opened the blob: this Wine's DPAPI binds blobs to no account" >&2
  exit 77
fi
echo "unexpected result $rc" >&2
exit 1
