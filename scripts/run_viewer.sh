#!/usr/bin/env bash
# Installs what is missing, builds, and runs the viewer with the given arguments (the path
# of a style package); without arguments it opens the sample style the build writes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" normal
if [ "$#" -eq 0 ]; then
  set -- "$root/build/resources/SampleStyle.qzm"
fi
exec "$root/build/resources/qzmviewer" "$@"
