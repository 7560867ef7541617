#!/usr/bin/env python3
"""A style whose material range does not fit its section still opens: the window is shown,
the triangles the range holds are drawn in the panel's green, and a range that holds none
draws nothing. The viewer ends with status 0 after a close request.

usage: viewer_slot_range_test.py VIEWER SEND_CLOSE_REQUEST MAKE_RANGE_STYLE"""
import os
import shutil
import subprocess
import sys
import tempfile

from viewer_harness import client_size, close, finish, kill_leftover, pixel, skip_without_display, wait_for, xdotool

TITLE = "^QZM Viewer$"
# How long a range that draws nothing is watched for a green centre.
QUIET_SECONDS = 3


def visible_window():
    found = xdotool("search", "--onlyvisible", "--name", TITLE, check=False).splitlines()
    return found[0] if found else None


def is_panel(rgb):
    return rgb[1] > rgb[0] + 60 and rgb[1] > rgb[2] + 60


def main(viewer, send_close, make_style):
    if skip_without_display():
        return 0
    # (what, first triangle, triangle count, panel drawn); the panel has two triangles.
    cases = [
        ("a count past the section", 0, 5, True),
        ("the largest count", 0, 2147483647, True),
        ("a count below -1", 0, -2, False),
        ("a first triangle past the section", 4, 1, False),
    ]
    work = tempfile.mkdtemp(prefix="qzrange-")
    env = dict(os.environ, TMPDIR=work)
    failures = []
    proc = None
    try:
        for what, first, count, drawn in cases:
            package = os.path.join(work, "range.qzm")
            subprocess.run([make_style, package, str(first), str(count)], check=True)
            proc = subprocess.Popen([viewer, package], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            if not wait_for(lambda: proc.poll() is not None or visible_window(), 60):
                failures.append("%s: no window" % what)
                proc.kill()
                proc.communicate()
                proc = None
                continue
            if proc.poll() is not None:
                _, err = proc.communicate()
                failures.append("%s: the viewer ended with status %d: %r" % (what, proc.returncode, err[-300:]))
                proc = None
                continue
            window = visible_window()
            w, h = client_size(window)
            centre = lambda: pixel(window, w // 2, h // 2)
            if drawn and not wait_for(lambda: is_panel(centre()), 30):
                failures.append("%s: the centre pixel %s is not the panel's green" % (what, centre()))
            if not drawn and wait_for(lambda: is_panel(centre()), QUIET_SECONDS):
                failures.append("%s: the panel was drawn" % what)
            close(proc, send_close, window, failures, what)
            proc.stderr.close()
            proc = None
    finally:
        kill_leftover(proc, failures)
        shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer slot range test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
