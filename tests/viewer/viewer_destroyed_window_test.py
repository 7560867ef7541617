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

from viewer_harness import (destroy_window, expect_first_frame, expect_quiet, find_window, finish, scaled,
                            skip_without_display, start_with_phase_report)


def main(viewer, style):
    if skip_without_display():
        return 0
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    work = tempfile.mkdtemp(prefix="qzdestroyed-")
    # The phase times are written at the first frame that shows the style, its textures in:
    # from then on the viewer is idle, where a slower build may still be decoding at 0.5 s.
    env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
    proc, shown = start_with_phase_report(viewer, style, work, env, errors)
    failures = []
    try:
        window = find_window("^QZM Viewer$", proc, errors)
        expect_first_frame(shown, failures)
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
