#!/usr/bin/env bash
# Builds the Debian packages orvik-viewer, orvik-host and orvik-relay into dist/ with CPack, from the
# build/ tree of scripts/build.sh (so an already built tree is only packed, not rebuilt).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
rm -rf dist/_CPack_Packages dist/*.deb
cpack --config build/CPackConfig.cmake -G DEB >/dev/null
rm -rf dist/_CPack_Packages
ls -1 dist/*.deb
