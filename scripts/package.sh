#!/usr/bin/env bash
# Builds the Debian packages orvik-viewer, orvik-host and orvik-relay into dist/ with CPack, from the
# build/ tree of scripts/build.sh: only what the packages hold is brought up to date, so a tree CI
# has already built and tested is packed as it is. --windows: the Windows installer (below).
set -euo pipefail
cd "$(dirname "$0")/.."

case "$*" in
  "" | --windows) ;;
  *) echo "usage: bash scripts/package.sh [--windows]" >&2; exit 2 ;;
esac

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvik-ccache}"
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1

# --windows: dist/orvik-setup-<version>.exe with NSIS, from build-windows/ (configured as
# scripts/build.sh --windows does; only the three programs are brought up to date). The programs are
# stripped into a staging folder first: their debug information is most of their size.
if [ "${1:-}" = "--windows" ]; then
  bash scripts/windows-deps.sh
  cmake -S . -B build-windows -G Ninja -DORVIK_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-mingw.cmake" \
    -DORVIK_WINDOWS_PREFIX="$(bash scripts/windows-deps.sh --prefix)" -DORVIK_BENCH=OFF >/dev/null
  cmake --build build-windows -j "$(nproc)" --target orvik-viewer-cli orvik-host orvik-relay
  version=$(sed -n 's/^project(orvik_viewer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  stage=dist/windows-stage
  rm -rf "$stage"
  mkdir -p "$stage"
  for program in src/cli/orvik-viewer-cli tools/host/orvik-host tools/relay/orvik-relay; do
    x86_64-w64-mingw32-strip -o "$stage/$(basename "$program").exe" "build-windows/$program.exe"
  done
  makensis -V2 -DVERSION="$version" -DSTAGE="$(pwd)/$stage" -DOUTFILE="$(pwd)/dist/orvik-setup-$version.exe" \
    packaging/windows/orvik-setup.nsi
  rm -rf "$stage"
  ls -1 "dist/orvik-setup-$version.exe"
  exit 0
fi

cmake -S . -B build -G Ninja -DORVIK_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target orvik-viewer orvik-viewer-cli orvik-host orvik-relay orvik_package_files
rm -rf dist/_CPack_Packages dist/*.deb
cpack --config build/CPackConfig.cmake -G DEB >/dev/null
rm -rf dist/_CPack_Packages
ls -1 dist/*.deb
