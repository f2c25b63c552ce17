#!/usr/bin/env bash
# The viewer CLI under Wine against the Linux host agent, directly and through the Linux relay, and
# the host agent under Wine serving the Linux viewer CLI: a page and a 4 MiB file of random bytes
# fetched through the viewer's local proxy, byte-exact. Everything on loopback.
set -euo pipefail
source "$(dirname "$0")/wine_prefix.sh"
python3 "$here/cross_connect.py"
