#!/usr/bin/env bash
# Configures and builds one flavour: "normal" (gcc, into build/) or "sanitize" (clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets, into build-sanitize/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
jobs=$(nproc)
case "$flavour" in
  normal)
    cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQZ_BUILD_TESTS=ON -DQZ_BUILD_BENCH=ON
    cmake --build "$root/build" -j "$jobs"
    ;;
  sanitize)
    cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQZ_SANITIZE=ON -DQZ_BUILD_FUZZ=ON -DQZ_BUILD_TESTS=ON -DQZ_BUILD_BENCH=OFF
    cmake --build "$root/build-sanitize" -j "$jobs"
    ;;
  *)
    echo "usage: $0 [normal|sanitize]" >&2
    exit 2
    ;;
esac
