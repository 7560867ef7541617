#!/usr/bin/env bash
# Installs what is missing, builds, and runs the viewer with the given arguments (the path
# of a style package).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" normal
exec "$root/build/resources/qzmviewer" "$@"
