#!/usr/bin/env python3
"""A package of a few kilobytes whose sections announce vertex arrays of a million entries
each: the viewer opens it as quickly as a package without them, and its memory does not grow
with the announced sizes, which cost address space alone.

usage: viewer_inflated_package_test.py VIEWER SEND_CLOSE_REQUEST PACKAGE"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import cancelling_zenity, close, find_window, finish, scaled, skip_without_display, wait_for

TITLE = "^QZM Viewer$"
# Beyond what the viewer takes for a package that fails at once.
EXTRA_TIME_LIMIT_S = 4.0
# The announced arrays alone would take 640 MB.
PEAK_LIMIT_MB = 250
SANITIZED_GROWTH_MB = 200


def run_broken(viewer, package, env, failures):
    """Runs the viewer on a package it must refuse; gives the time it took."""
    start = time.monotonic()
    proc = subprocess.Popen([viewer, package], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proc.wait(timeout=scaled(30))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        failures.append("broken package: the viewer did not end")
    if proc.returncode == 0:
        failures.append("broken package: exit status 0")
    return time.monotonic() - start


def run_inflated(viewer, send_close, package, env, work, failures):
    """Opens the package, waits for its first frame and closes it; gives the time to the frame."""
    times = os.path.join(work, "phases.txt")
    errors = open(os.path.join(work, "stderr.txt"), "w+")
    start = time.monotonic()
    proc = subprocess.Popen([viewer, package], env=dict(env, QZ_PHASE_TIMES=times), stdout=subprocess.DEVNULL,
                            stderr=errors)
    elapsed = None
    try:
        window = find_window(TITLE, proc, errors, seconds=30)
        if wait_for(lambda: os.path.exists(times) and "present" in open(times).read(), 30):
            elapsed = time.monotonic() - start
        else:
            failures.append("no first frame")
        close(proc, send_close, window, failures)
    except RuntimeError as e:
        failures.append(str(e))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            failures.append("the viewer was still running")
    errors.seek(0)
    said = errors.read()
    if said:
        failures.append("standard error is not empty: %r" % said[-300:])
    return elapsed


def main(viewer, send_close, package):
    if skip_without_display():
        return 0
    failures = []
    size = os.path.getsize(package)
    if size > 16 * 1024:
        failures.append("the package has %d bytes, more than the few kilobytes it should" % size)
    work = tempfile.mkdtemp(prefix="qzinflated-")
    # A zenity that answers at once, should the viewer ask anything.
    cancelling_zenity(work)
    env = dict(os.environ, TMPDIR=work, PATH=work + os.pathsep + os.environ.get("PATH", ""))
    try:
        # A package that fails at its first byte gives the viewer's own start and end.
        broken = os.path.join(work, "broken.qzm")
        with open(broken, "wb") as f:
            f.write(b"\x78\x9c not a package")
        baseline = run_broken(viewer, broken, env, failures)
        # The largest resident size of any waited-for child, in kilobytes on Linux; the
        # viewers are the only children, so the second reading is the inflated run's peak
        # whenever it exceeds the broken run's.
        baseline_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        elapsed = run_inflated(viewer, send_close, package, env, work, failures)
        peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        # A sanitizer build's viewer needs more than the limit by itself; it may then grow by
        # no more than a window costs it.
        limit_mb = max(PEAK_LIMIT_MB, baseline_mb + SANITIZED_GROWTH_MB)
        if elapsed is not None and elapsed > baseline + scaled(EXTRA_TIME_LIMIT_S):
            failures.append("first frame after %.1f s, against %.1f s for a broken package" % (elapsed, baseline))
        if peak_mb > limit_mb:
            failures.append("peak resident size %.0f MB, over %.0f MB" % (peak_mb, limit_mb))
        print("first frame after %s s (broken package %.2f s) with a peak of %.0f MB" %
              ("-" if elapsed is None else "%.2f" % elapsed, baseline, peak_mb))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer inflated package test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
