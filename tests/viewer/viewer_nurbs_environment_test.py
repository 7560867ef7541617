#!/usr/bin/env python3
"""The viewer draws a NURBS patch of its environment scene: a generated "DefEnv.mvr" whose
backdrop is a 50 x 50 bicubic patch (283 x 283 samples, more than 16-bit indices reach) in
an orange material fills the view around the style, where the clear colour would show
without it, and nothing is said on standard error.

usage: viewer_nurbs_environment_test.py VIEWER SEND_CLOSE_REQUEST MAKE_NURBS_ENV STYLE"""
import os
import shutil
import subprocess
import sys
import tempfile

from viewer_harness import (client_size, close, copy_viewer, expect_quiet, find_window,
                            finish, skip_without_display, pixel, wait_for, xdotool)


def is_patch(rgb):
    # The material's orange, lit or not: red well over blue, and not the white clear colour.
    r, g, b = rgb
    return r > b + 40 and g > b and not (r > 240 and g > 240 and b > 240)


def main(viewer, send_close, make_env, style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qznurbsenv-")
    failures = []
    proc = None
    try:
        copy = copy_viewer(viewer, work)
        subprocess.run([make_env, os.path.join(work, "DefEnv.mvr")], check=True)
        errors = tempfile.TemporaryFile(mode="w+", errors="replace")
        env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
        proc = subprocess.Popen([copy, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        window = find_window("^QZM Viewer$", proc, errors)

        def check(when):
            w, h = client_size(window)
            # Around the style: the lower corners and the middle of the sides.
            spots = ((10, h - 10), (w - 10, h - 10), (10, h // 2), (w - 10, h // 2))
            if not wait_for(lambda: all(is_patch(pixel(window, x, y)) for x, y in spots)):
                for x, y in spots:
                    rgb = pixel(window, x, y)
                    if not is_patch(rgb):
                        failures.append("%s: pixel (%d, %d) is %s, not the patch's colour" % (when, x, y, rgb))

        check("at the start")
        # A resize draws a frame at once at the new size.
        xdotool("windowsize", window, "900", "700")
        check("after a resize")
        close(proc, send_close, window, failures)
        expect_quiet(errors, failures)
    finally:
        code = finish(proc, failures, "viewer NURBS environment test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
