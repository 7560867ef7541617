#!/usr/bin/env python3
"""Runs benchmark binaries and prints, for each BM_X with a BM_X_Baseline beside it, the
ratio of their real times, and names every benchmark without one, with the reason it has
none when that is known. Ratios travel between machines; nanoseconds do not. Repetitions
run interleaved in random order, so that no pair always meets the heap or the caches the
other left.

usage: bench_ratio.py BINARY [BINARY ...]   (or: bench_ratio.py --json FILE)"""
import json
import subprocess
import sys

# Benchmarks that stand alone on purpose, and why.
NO_BASELINE = {
    "BM_FaceNormals": "a share of BM_FaceAndVertexNormals, paired there; here it shows the scaling over threads",
    "BM_NurbsStitch": "no other program stitches these patches; it shows time against patch count (linear is right)",
    "BM_TextPanelLayout": "a share of BM_TextPanelFrame, paired there; the layout alone has no outside peer",
    "BM_StyleInflateOnly": "the inflater's share of BM_StyleOpen, whose baseline is libdeflate on the same file",
}


def load(argv):
    if argv[:1] == ["--json"]:
        with open(argv[1]) as f:
            return json.load(f)["benchmarks"]
    runs = []
    for binary in argv:
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=3",
                              "--benchmark_report_aggregates_only=true",
                              "--benchmark_enable_random_interleaving=true"],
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
    used = set()
    for name, t in sorted(times.items()):
        family, _, args = name.partition("/")
        if family.endswith("_Baseline"):
            continue
        # A baseline may take the same arguments (threads, sizes) or none.
        suffix = "/" + args if args else ""
        base_name = next((b for b in (family + "_Baseline" + suffix, family + "_Baseline") if b in times), None)
        base = times.get(base_name, 0)
        if base_name is None or base <= 0:
            # Named, so that a misnamed baseline is seen rather than skipped.
            reason = NO_BASELINE.get(family)
            print(f"{name}: no baseline, {reason} ({t:.3f})" if reason else f"{name}: no baseline beside it ({t:.3f})")
            continue
        found = True
        used.add(base_name)
        print(f"{name}: {t / base:.2f}x its baseline ({t:.3f} vs {base:.3f})")
    for name in sorted(set(times) - used):
        if name.partition("/")[0].endswith("_Baseline"):
            print(f"{name}: a baseline of nothing")
    if not found:
        print("no benchmark with a _Baseline beside it")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
