#!/usr/bin/env python3
"""A close request, and SIGINT to the viewer's process group (Ctrl-C in its terminal), while
the style package is read end the viewer with status 0, are answered within a second on an
idle machine of four cores in the normal build (the limit is scaled to slower builds and
machines; scripts/close_latency.py holds it to the second), and leave nothing of the package
in the temporary folder. Two packages from MakeMemoryStyle:
- "extra files": tens of thousands of empty extra files, each written to the unpack folder
  on the main thread after the read ahead is over, seconds of small records;
- "large sections": a 244 MB stream of a few large sections, seconds of unpacking on the
  read-ahead thread while the main thread waits for it.
A first run of each learns when the package is read (from the environment's phase mark to the
package's); the close request and the signal are sent in the middle of that span. The window
exists then but is not shown yet.

usage: viewer_close_while_reading_package_test.py VIEWER SEND_CLOSE_REQUEST MAKE_MEMORY_STYLE"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from viewer_harness import (answer_seconds, finish, left_behind, logged_close, reported_phases, scaled,
                            skip_without_display, stop, wait_until_no_window, window_while_running)

PACKAGES = (("extra files", ["extras", "60000"]), ("large sections", ["valid", "244"]))
LIMIT_SECONDS = 1.0
# Shorter than this and the middle of the read cannot be aimed at.
SHORTEST_READ_SECONDS = 0.5


def start(viewer, style, temporary, log, phases=None, group=False):
    os.makedirs(temporary, exist_ok=True)
    env = dict(os.environ, TMPDIR=temporary, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
    if phases:
        env["QZ_PHASE_TIMES"] = phases
    wait_until_no_window()
    return subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=group)


def read_span(viewer, style, work, name, failures):
    """From the window's making to the middle of the package's read, in seconds; None when the
    run shows nothing to aim at."""
    temporary = os.path.join(work, "timing")
    phases = os.path.join(work, "phases.txt")
    proc = start(viewer, style, temporary, os.path.join(work, "timing.log"), phases)
    try:
        window = window_while_running(proc)
        made = time.monotonic()
        marks = reported_phases(proc, phases)
    finally:
        stop(proc)
        shutil.rmtree(temporary, ignore_errors=True)
    if window is None or "environment" not in marks or "parse" not in marks:
        failures.append("%s: the package was not shown, or its phases were not reported" % name)
        return None
    span = marks["parse"] - marks["environment"]
    if span < SHORTEST_READ_SECONDS:
        failures.append("%s: the package was read in %.2f s, too short to tell; make it larger" % (name, span))
        return None
    return max(0.0, (marks["environment"] + marks["parse"]) / 2 - made)


def ended_run(viewer, send_close, style, work, name, how, wait, failures):
    """how: "close" (a close request to the window) or "group" (SIGINT to the process group)."""
    label = "%s, %s" % (name, "close request" if how == "close" else "SIGINT to the process group")
    temporary = os.path.join(work, "tmp")
    log = os.path.join(work, "run.log")
    if os.path.exists(log):
        os.remove(log)
    proc = start(viewer, style, temporary, log, group=how == "group")
    try:
        window = window_while_running(proc)
        if window is None:
            failures.append("%s: no main window was made" % label)
            return
        time.sleep(wait)
        if proc.poll() is not None:
            failures.append("%s: the viewer ended before it was asked to" % label)
            return
        if how == "close":
            subprocess.run([send_close, window], check=True)
        else:
            os.killpg(proc.pid, signal.SIGINT)
        answered = answer_seconds(proc, log, time.time(), scaled(30))
        if not logged_close(log):
            failures.append("%s: not answered while the package was read" % label)
        elif answered > scaled(LIMIT_SECONDS):
            failures.append("%s: answered %.1f s after it was sent" % (label, answered))
        try:
            code = proc.wait(timeout=scaled(60))
            if code != 0:
                failures.append("%s: exit status %d" % (label, code))
        except subprocess.TimeoutExpired:
            failures.append("%s: still running 60 s after it was asked to end" % label)
        left = left_behind(temporary)
        if left:
            failures.append("%s: left behind: %s" % (label, ", ".join(os.path.relpath(f, temporary)
                                                                       for f in left[:5])))
    finally:
        stop(proc)
        shutil.rmtree(temporary, ignore_errors=True)


def main(viewer, send_close, make_memory_style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzpackageclose-")
    failures = []
    try:
        for name, arguments in PACKAGES:
            style = os.path.join(work, "Style.qzm")
            subprocess.run([make_memory_style, arguments[0], style] + arguments[1:], check=True,
                           stdout=subprocess.DEVNULL)
            wait = read_span(viewer, style, work, name, failures)
            if wait is not None:
                for how in ("close", "group"):
                    ended_run(viewer, send_close, style, work, name, how, wait, failures)
            os.remove(style)
        return finish(None, failures, "viewer_close_while_reading_package")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
