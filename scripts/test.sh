#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. --sanitize does the same under ASan+UBSan;
# --windows cross-builds for Windows and runs the Windows tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

# Checked before the slow steps: a mistyped option must not run (and pass) the wrong suite.
case "$*" in
  "" | --sanitize | --windows) ;;
  *) echo "usage: bash scripts/test.sh [--sanitize|--windows]" >&2; exit 2 ;;
esac

if [ "${1:-}" = "--windows" ]; then
  stage_start=0
  begin() { stage_start=$(date +%s%N); echo "== $1"; }
  took() {
    local ms=$((($(date +%s%N) - stage_start) / 1000000))
    printf '== %s: %d.%d s\n' "$1" $((ms / 1000)) $((ms % 1000 / 100))
  }

  begin bootstrap
  bash scripts/bootstrap.sh
  took bootstrap

  begin build
  bash scripts/build.sh --windows  # also builds the dependency prefix when it is not cached
  took build

  # A private Wine prefix, stopped and removed however this ends. The user's name is Chinese, so the
  # profile, its AppData, Downloads and Temp folders all carry non-ASCII characters.
  work=$(mktemp -d /tmp/orvik-wine.XXXXXX)
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" USER="测试用户"
  cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
  }
  trap cleanup EXIT

  begin prefix
  wineboot -i >/dev/null 2>&1
  wineserver -w
  took prefix

  # CTest runs each test executable through the toolchain's emulator, wine, in this prefix.
  begin "unit tests under Wine"
  ctest --test-dir build-windows --output-on-failure -j "$(nproc)" --timeout 600
  took "unit tests under Wine"

  # Scripts of tests/windows that run the programs across the two systems; each makes its own prefix.
  # Exit 77 means skipped.
  shopt -s nullglob
  scripts=()
  for script in tests/windows/*_test.sh; do
    [ -x "$script" ] && scripts+=("$script")
  done
  if [ ${#scripts[@]} -gt 0 ]; then
    begin "Linux build for the cross-system tests"
    bash scripts/build.sh
    took "Linux build for the cross-system tests"
    failed=0
    for script in "${scripts[@]}"; do
      begin "$script"
      rc=0
      env -u WINEPREFIX ORVIK_BUILD_WINDOWS="$(pwd)/build-windows" ORVIK_BUILD_LINUX="$(pwd)/build" \
        "$script" || rc=$?
      took "$script"
      case $rc in
        0) echo "passed: $script" ;;
        77) echo "skipped: $script" ;;
        *) echo "FAILED ($rc): $script"; failed=1 ;;
      esac
    done
    [ "$failed" = 0 ]
  fi
  exit 0
fi

bash scripts/bootstrap.sh
bash scripts/build.sh "$@"
dir=build
exclude=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  # The desktop application and the page tests run Chromium, which is not built for the sanitizers;
  # the pages hold no native code of ours.
  exclude=(-LE 'desktop|pages')
  # Sanitized code runs several times slower: the gigabyte transfer shrinks to 100 MB there.
  export ORVIK_BIG_TRANSFER_BYTES=100000000
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ "$dir" = build ]; then
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 -LE desktop
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -L desktop
else
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 "${exclude[@]}"
fi
