#!/usr/bin/env bash
# Runs one fuzz target of the sanitizer build from its seed corpus alone (a fresh output
# folder each time, so runs compare) and prints its executions per second and peak memory.
#
# usage: scripts/fuzz_rate.sh [TARGET] [SECONDS]   (defaults: fuzz_QzmReader, 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-fuzz_QzmReader}
seconds=${2:-60}
target="$root/build-sanitize/tests/fuzz/$name"
seeds="$root/build-sanitize/fuzz-corpus/$name"
[ -x "$target" ] || { echo "no $target: build the sanitizer flavour first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/seeds"
# Only the seeds the build wrote, not what earlier runs added to the corpus folder.
find "$seeds" -maxdepth 1 -type f -name 'package-*' -exec cp {} "$work/seeds/" \; 2>/dev/null || true
[ -n "$(ls -A "$work/seeds")" ] || cp -r "$seeds/." "$work/seeds/" 2>/dev/null || true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$target" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  "$work/corpus" "$work/seeds" >"$work/log" 2>&1 || { tail -n 40 "$work/log"; exit 1; }
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/log")
echo "$name: $runs runs in ${seconds}s, $rate per second (about $((rate * 600)) in 10 minutes), peak rss ${rss} MB"
grep -m1 'disabled leak detection' "$work/log" || true
