#!/usr/bin/env bash
# Page tests: installs playwright-core from the lock file when node_modules is missing or stale, then runs
# the given test files (all of them by default) with node's test runner.
# Usage: bash tests/pages/run.sh [--install-only] [test/x.test.mjs ...]
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ] || ! cmp -s <(grep -A1 '"node_modules/playwright-core"' package-lock.json) <(grep -A1 '"node_modules/playwright-core"' "$stamp"); then
  npm ci --no-audit --no-fund --loglevel=error
fi
[ "${1:-}" = "--install-only" ] && exit 0

if [ "$#" -eq 0 ]; then
  set -- test/*.test.mjs
fi
exec node --test --test-concurrency=1 --test-reporter=spec "$@"
