#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config ccache clang libclang-rt-14-dev clang-format
  # core libraries
  libboost1.81-dev libboost-url1.81-dev libsodium-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libssl-dev
  # tests
  libgtest-dev libgmock-dev
  # integration tests, demo and benchmarks: real gateway, fetch client, ssh baseline
  nginx-light curl openssh-server openssh-client wrk
  # the demo script picks free ports with it
  python3
  # relay TLS tests: self-signed certificates
  openssl
  # path tests in network namespaces: ip netns and veth links, NAT and UDP blackholes
  iproute2 iptables
  # download transfers
  libcurl4-openssl-dev
  # desktop shell: Qt 6.4 Widgets, WebEngine and WebChannel
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin libgl-dev
  # desktop tests: a display, a window manager, a tray host, input and screenshots, a DevTools client
  xvfb xauth openbox trayer xdotool x11-utils imagemagick python3-websocket dbus-x11 xclip
  # page tests: Debian's Chromium driven by playwright-core from npm
  chromium nodejs
  # Chinese text in the pages: the desktop windows and the page screenshots
  fonts-noto-cjk
  # credential sealing in the user's keyring; its tests run a real keyring in a private D-Bus session
  libsecret-1-dev gnome-keyring dbus
  # the metrics test reads them with the Prometheus client's parser
  python3-prometheus-client
  # Debian packages: building, checking, the units' verification, the host's system account
  dpkg-dev fakeroot lintian systemd adduser
  # Windows build: the MinGW-w64 cross compilers (posix threads for std::thread), Wine to run the tests,
  # NSIS for the installer, and what scripts/windows-deps.sh needs to build the libraries from source
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine nsis
  autoconf automake libtool make m4
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Source packages (scripts/windows-deps.sh): a deb-src twin of each Debian deb stanza, same URIs, suites and
# keyring, so apt checks their signatures as it does the binaries'. Written only when it differs.
need_update=0
src_list=/etc/apt/sources.list.d/orvik-deb-src.sources
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  wanted="$(awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ && !/deb-src/ {
      sub(/Types:[^\n]*/, "Types: deb-src"); print }' /etc/apt/sources.list.d/debian.sources)"
else
  wanted="$(awk '$1 == "deb" { $1 = "deb-src"; print }' /etc/apt/sources.list)"
  src_list=/etc/apt/sources.list.d/orvik-deb-src.list
fi
if [ -n "$wanted" ] && [ "$(cat "$src_list" 2>/dev/null)" != "$wanted" ]; then
  printf '%s\n' "$wanted" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]} || need_update)); then
  "${sudo_cmd[@]}" apt-get update
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
# nginx and sshd are started by the tests on loopback ports only, never as system services.
