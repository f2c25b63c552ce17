#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. --sanitize does the same under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

# Checked before the slow steps: a mistyped option must not run (and pass) the wrong suite.
case "$*" in
  "" | --sanitize) ;;
  *) echo "usage: bash scripts/test.sh [--sanitize]" >&2; exit 2 ;;
esac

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
