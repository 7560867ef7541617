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
# glibc's allocator backs large blocks with transparent huge pages: first touching the style's
# arrays and the GL driver's copies of them then costs far less (a 1M-triangle style's first
# frame in 0.84 s instead of 1.45 s here, at the same peak memory).
export GLIBC_TUNABLES="glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}"
exec "$root/build/resources/qzmviewer" "$@"
