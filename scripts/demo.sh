#!/usr/bin/env bash
# Installs, builds and runs the headless viewer on a built-in default: it prints the application
# information and the current preferences through the same command surface the pages use.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
bash scripts/build.sh
cli=build/src/cli/orvik-viewer-cli
"$cli" get_viewer_app_info
"$cli" get_viewer_preferences
