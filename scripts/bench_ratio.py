#!/usr/bin/env python3
"""Runs benchmark binaries and prints, for each BM_X with a BM_X_Baseline beside it, the
ratio of their real times. Ratios travel between machines; nanoseconds do not.

usage: bench_ratio.py BINARY [BINARY ...]   (or: bench_ratio.py --json FILE)"""
import json
import subprocess
import sys


def load(argv):
    if argv[:1] == ["--json"]:
        with open(argv[1]) as f:
            return json.load(f)["benchmarks"]
    runs = []
    for binary in argv:
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=3",
                              "--benchmark_report_aggregates_only=true"],
                             check=True, capture_output=True, text=True).stdout
        runs += json.loads(out)["benchmarks"]
    return runs


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    times = {}
    for b in load(argv):
        if b.get("aggregate_name", "median") != "median":
            continue
        if b.get("error_occurred"):
            print(f"{b.get('run_name', b['name'])}: skipped ({b.get('error_message', 'error')})")
            continue
        name = b.get("run_name", b["name"])
        times[name] = b["real_time"]
    found = False
    for name, t in sorted(times.items()):
        base = times.get(name + "_Baseline")
        if base is None or name.endswith("_Baseline") or base <= 0:
            continue
        found = True
        print(f"{name}: {t / base:.2f}x its baseline ({t:.3f} vs {base:.3f})")
    if not found:
        print("no benchmark with a _Baseline beside it")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
