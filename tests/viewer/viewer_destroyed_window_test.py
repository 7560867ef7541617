#!/usr/bin/env python3
"""The viewer's main window destroyed by another client (a tool, or a window manager that went
away with it) ends the viewer as closing the window does: status 0 within seconds, and
nothing said on standard error.

usage: viewer_destroyed_window_test.py VIEWER STYLE"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import scaled, destroy_window, expect_quiet, find_window, finish, hold_display, wait_for


def main(viewer, style):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    hold_display()
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    work = tempfile.mkdtemp(prefix="qzdestroyed-")
    # The phase times are written at the first frame that shows the style, its textures in:
    # from then on the viewer is idle, where a slower build may still be decoding at 0.5 s.
    shown = os.path.join(work, "phases.txt")
    env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
    env["QZ_PHASE_TIMES"] = shown
    proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    try:
        window = find_window("^QZM Viewer$", proc, errors)
        if not wait_for(lambda: os.path.exists(shown) and os.path.getsize(shown) > 0, 60):
            failures.append("the style's first frame was not drawn")
        # A few frames with the style open.
        time.sleep(0.5)
        destroy_window(window)
        try:
            code = proc.wait(timeout=scaled(10))
            if code != 0:
                failures.append("exit status %d after the window was destroyed" % code)
        except subprocess.TimeoutExpired:
            failures.append("still running 10 s after its window was destroyed")
        expect_quiet(errors, failures)
    finally:
        code = finish(proc, failures, "viewer destroyed window test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
