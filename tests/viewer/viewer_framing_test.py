#!/usr/bin/env python3
"""Opening a style frames it the same whatever rectangle the environment stored for its 3D
window: the 3D window takes the main window's client area, and a square centred on the
origin at height 0 is drawn in the middle of the view, its edges a quarter of the view's
width from the centre on every side.

usage: viewer_framing_test.py VIEWER SEND_CLOSE_REQUEST MAKE_DEF_ENV MAKE_QUAD_STYLE"""
import math
import os
import shutil
import subprocess
import sys
import tempfile

from viewer_harness import client_size, close, copy_viewer, find_window, finish, skip_without_display, pixel, wait_for

# The environment's camera: 200 in front of the origin, tan(0.5) of the near plane's half width
# per unit of depth. A square of this half side then spans half the view's width.
CAMERA_DISTANCE = 200.0
VIEW_ANGLE = 0.5
HALF_SIDE = CAMERA_DISTANCE * math.tan(VIEW_ANGLE) / 2

# Stored rectangles: the default environment's, the main window's client size, one lower and
# one taller than it, and one larger than any window the display takes.
STORED_RECTS = (("default", 500, 400), ("client size", 484, 361), ("low", 500, 300), ("tall", 500, 600),
                ("huge", 2147483647, 2147483647))


def is_square(rgb):
    return rgb[2] > rgb[0] + 40 and rgb[2] > rgb[1] + 40


def is_white(rgb):
    return all(v >= 240 for v in rgb)


def check_framing(window, failures, what):
    w, h = client_size(window)
    cx, cy = w / 2.0, h / 2.0
    quarter = w / 4.0

    def at(dx, dy):
        return pixel(window, int(round(cx + dx)), int(round(cy + dy)))

    if not wait_for(lambda: is_square(at(0, quarter / 2))):
        failures.append("%s: the square is not drawn below the centre: %s" % (what, at(0, quarter / 2)))
        return
    # Away from the middle row, where the floor of the environment lies edge-on.
    row = quarter / 2
    probes = [("top", 0, -0.9 * quarter, -1.1 * quarter), ("bottom", 0, 0.9 * quarter, 1.1 * quarter),
              ("left", -1, 0.9 * quarter, 1.1 * quarter), ("right", 1, 0.9 * quarter, 1.1 * quarter)]
    for side, sign, inside, outside in probes:
        if side in ("top", "bottom"):
            inner, outer = at(0, inside), at(0, outside)
        else:
            inner, outer = at(sign * inside, row), at(sign * outside, row)
        if not is_square(inner):
            failures.append("%s: %s edge: inside it the view is %s, not the square" % (what, side, inner))
        if not is_white(outer):
            failures.append("%s: %s edge: outside it the view is %s, not white" % (what, side, outer))


def main(viewer, send_close, make_def_env, make_quad_style):
    if skip_without_display():
        return 0
    failures = []
    work = tempfile.mkdtemp(prefix="qzframing-")
    proc = None
    try:
        style = os.path.join(work, "Quad.qzm")
        subprocess.run([make_quad_style, style, "%.4f" % HALF_SIDE], check=True)
        env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
        for what, width, height in STORED_RECTS:
            folder = os.path.join(work, what.replace(" ", "-"))
            os.mkdir(folder)
            copy = copy_viewer(viewer, folder)
            subprocess.run([make_def_env, os.path.join(folder, "DefEnv.mvr"), str(width), str(height)], check=True)
            with open(os.path.join(folder, "stderr.txt"), "w+", errors="replace") as errors:
                proc = subprocess.Popen([copy, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
                window = find_window("^QZM Viewer$", proc, errors)
                check_framing(window, failures, "stored %dx%d" % (width, height))
                close(proc, send_close, window, failures, what)
            proc = None
    finally:
        code = finish(proc, failures, "viewer framing test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
