#!/usr/bin/env python3
"""The display tests' harness under an X server that resets when its last client leaves (Xvfb
without -noreset): while the harness holds the display, clients that come and go one after
the other find the server as the one before left it; and a viewer that ends before showing
its window is reported at once, with what it said, instead of after the whole wait.

usage: viewer_harness_test.py VIEWER STYLE"""
import os
import subprocess
import sys
import tempfile
import time

from viewer_harness import find_window, hold_display, load_xlib

# Clients in a row: one reset among them is enough to fail.
CLIENTS = 20
# Well under find_window's own wait of 60 s.
REPORT_SECONDS = 15


def check_clients_in_a_row(failures):
    """Each client makes an atom and leaves; the next must still find it. A server reset
    forgets every atom made since it started."""
    xlib = load_xlib()
    hold_display()
    previous = None
    for i in range(CLIENTS):
        display = xlib.XOpenDisplay(None)
        if not display:
            failures.append("client %d of %d could not open the display" % (i + 1, CLIENTS))
            return
        if previous and not xlib.XInternAtom(display, previous, 1):
            failures.append("client %d of %d no longer finds the atom the one before made" % (i + 1, CLIENTS))
        previous = ("QZ_HARNESS_%d_%d" % (os.getpid(), i)).encode()
        xlib.XInternAtom(display, previous, 0)
        xlib.XCloseDisplay(display)
        if failures:
            return


def unused_display():
    """A local display number with no server: its socket does not exist."""
    number = 9990
    while os.path.exists("/tmp/.X11-unix/X%d" % number):
        number += 1
    return "unix:%d" % number


def check_early_end_reported(viewer, style, failures):
    env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
    env["DISPLAY"] = unused_display()
    with tempfile.TemporaryFile(mode="w+", errors="replace") as errors:
        proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        started = time.time()
        try:
            window = find_window("^QZM Viewer$", proc, errors)
            failures.append("a viewer without a display was given window %s" % window)
        except RuntimeError as error:
            said = str(error)
            if time.time() - started > REPORT_SECONDS:
                failures.append("the viewer's end was reported after %.0f s" % (time.time() - started))
            if "status 1" not in said or "cannot open the X display" not in said:
                failures.append("the report does not give the status and what the viewer said: %s" % said)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


def main(viewer, style):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    failures = []
    check_clients_in_a_row(failures)
    check_early_end_reported(viewer, style, failures)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("viewer harness: 2 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
