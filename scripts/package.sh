#!/usr/bin/env bash
# Builds the Debian packages orvik-viewer, orvik-host and orvik-relay into dist/ with CPack, from the
# build/ tree of scripts/build.sh: only what the packages hold is brought up to date, so a tree CI
# has already built and tested is packed as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvik-ccache}"
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DORVIK_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target orvik-viewer orvik-viewer-cli orvik-host orvik-relay orvik_package_files
rm -rf dist/_CPack_Packages dist/*.deb
cpack --config build/CPackConfig.cmake -G DEB >/dev/null
rm -rf dist/_CPack_Packages
ls -1 dist/*.deb
