#!/usr/bin/env python3
"""A package of a few kilobytes whose sections announce vertex arrays of a million entries
each: the viewer refuses it quickly, without a window, and without its memory growing with
the announced sizes.

usage: viewer_inflated_package_test.py VIEWER PACKAGE"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import hold_display, xdotool

TITLE = "^QZM Viewer$"
# Beyond what the viewer takes for a package that fails at once.
EXTRA_TIME_LIMIT_S = 2.0
PEAK_LIMIT_MB = 200
SANITIZED_GROWTH_MB = 64


def run(viewer, package, env, failures, what):
    """Runs the viewer on a package it must refuse; gives the time it took and its stderr."""
    start = time.monotonic()
    proc = subprocess.Popen([viewer, package], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        failures.append("%s: the viewer did not end" % what)
    elapsed = time.monotonic() - start
    if proc.returncode == 0:
        failures.append("%s: exit status 0" % what)
    elif proc.returncode < 0:
        failures.append("%s: ended by signal %d" % (what, -proc.returncode))
    return elapsed, err


def main(viewer, package):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    hold_display()
    failures = []
    size = os.path.getsize(package)
    if size > 16 * 1024:
        failures.append("the package has %d bytes, more than the few kilobytes it should" % size)
    work = tempfile.mkdtemp(prefix="qzinflated-")
    # A zenity that answers at once, should the viewer ask anything.
    zenity = os.path.join(work, "zenity")
    with open(zenity, "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(zenity, 0o755)
    env = dict(os.environ, TMPDIR=work, PATH=work + os.pathsep + os.environ.get("PATH", ""))
    try:
        # A package that fails at its first byte gives the viewer's own start and end.
        broken = os.path.join(work, "broken.qzm")
        with open(broken, "wb") as f:
            f.write(b"\x78\x9c not a package")
        baseline, _ = run(viewer, broken, env, failures, "broken package")
        # The largest resident size of any waited-for child, in kilobytes on Linux; the
        # viewers are the only children, so the second reading is the inflated run's peak
        # whenever it exceeds the broken run's.
        baseline_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        elapsed, err = run(viewer, package, env, failures, "inflated package")
        peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        # A sanitizer build's viewer needs more than the limit by itself; it may then grow by
        # little more than nothing.
        limit_mb = max(PEAK_LIMIT_MB, baseline_mb + SANITIZED_GROWTH_MB)
        if "no style package was opened" not in err:
            failures.append("no reason given on stderr: %r" % err[-300:])
        if elapsed > baseline + EXTRA_TIME_LIMIT_S:
            failures.append("took %.1f s, against %.1f s for a broken package" % (elapsed, baseline))
        if peak_mb > limit_mb:
            failures.append("peak resident size %.0f MB, over %.0f MB" % (peak_mb, limit_mb))
        print("viewer ended in %.2f s (broken package %.2f s) with a peak of %.0f MB" % (elapsed, baseline, peak_mb))
        if xdotool("search", "--onlyvisible", "--name", TITLE, check=False):
            failures.append("a window was shown")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("viewer inflated package test: 1 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
