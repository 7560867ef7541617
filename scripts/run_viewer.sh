#!/usr/bin/env bash
# Installs what is missing and builds the program. The viewer executable joins the build
# with the window framework; until then this builds the libraries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" normal
viewer="$root/build/viewer/qzmviewer"
if [ -x "$viewer" ]; then
  exec "$viewer" "$@"
fi
echo "Built the libraries; there is no viewer executable yet."
