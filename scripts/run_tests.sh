#!/usr/bin/env bash
# Installs what is missing, builds both flavours and runs every test: the unit tests, the
# display tests under Xvfb (started here when there is no display), and each fuzz target
# for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${QZ_FUZZ_SECONDS:-20}

"$root/scripts/install_deps.sh"

xvfb_pid=""
cleanup() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  display=":$((90 + RANDOM % 9))"
  # Without -noreset the server resets whenever its last client leaves, and a test program
  # that connects meanwhile finds no display.
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
  done
fi
unset QZ_LOG_LEVEL QZ_LOG_FILE

total=0
run_ctest() {
  local log="$1/ctest-summary.log"
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)" | tee "$log"
  local count
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total=$((total + ${count:-0}))
}

"$root/scripts/build.sh" normal
run_ctest "$root/build"

"$root/scripts/build.sh" sanitize
# intercept_tls_get_addr=0: clang 14's runtime takes a dynamic TLS block that happens to start
# 16 bytes into a page for an old glibc's header and reads a bogus range from before it, and
# the leak checker's tracer then dies at exit with "Tracer caught signal 11" (a test passes or
# fails by where the allocator put the block). Static TLS and stacks are still scanned.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest "$root/build-sanitize"

for target in "$root"/build-sanitize/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$root/build-sanitize/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "Fuzzing $name for ${fuzz_seconds}s"
  "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>"$corpus.log" \
    || { tail -n 60 "$corpus.log"; exit 1; }
done
fuzzed=$(ls "$root"/build-sanitize/tests/fuzz/fuzz_* 2>/dev/null | wc -l)
echo "tests: $((total + fuzzed)) passed, 0 failed"
