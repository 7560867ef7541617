#!/usr/bin/env python3
"""The viewer draws its default environment with a style under a real display: the 3D window
fills the main window's client area with the white a style is shown on, the model sits in
the middle, and resizing the main window resizes the 3D window and draws a frame at once.

usage: viewer_environment_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import os
import re
import subprocess
import sys
import time

# Opening a style clears to white.
EXPECTED = (255, 255, 255)
TOLERANCE = 3


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout.strip()


def pixel(window, x, y):
    out = subprocess.run(["import", "-window", window, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


def close_to(a, b):
    return all(abs(x - y) <= TOLERANCE for x, y in zip(a, b))


def wait_for(predicate, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def is_model(rgb):
    # The sample's body: a light blue fabric, clearly not the white around it.
    return rgb[2] > rgb[0] + 10 and not close_to(rgb, EXPECTED)


def client_size(window):
    m = re.search(r"Geometry: (\d+)x(\d+)", xdotool("getwindowgeometry", window))
    return int(m.group(1)), int(m.group(2))


def main(viewer, send_close, style):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    proc = subprocess.Popen([viewer, style], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    try:
        window = xdotool("search", "--sync", "--onlyvisible", "--name", "^QZM Viewer$").splitlines()[0]
        w, h = client_size(window)
        if not wait_for(lambda: is_model(pixel(window, w // 2, h // 2))):
            failures.append("centre pixel %s does not show the model" % (pixel(window, w // 2, h // 2),))
        for x, y in ((2, 2), (w - 10, h - 10)):
            if not close_to(pixel(window, x, y), EXPECTED):
                failures.append("pixel (%d, %d) is %s: the 3D window does not fill the client area"
                                % (x, y, pixel(window, x, y)))

        # The model follows the centre only when the 3D window followed the resize and drew.
        xdotool("windowsize", window, "900", "700")
        if not wait_for(lambda: is_model(pixel(window, 450, 350))):
            failures.append("after the resize the centre pixel (450, 350) is %s" % (pixel(window, 450, 350),))
        if not close_to(pixel(window, 880, 680), EXPECTED):
            failures.append("after the resize pixel (880, 680) is %s" % (pixel(window, 880, 680),))

        subprocess.run([send_close, window], check=True)
        code = proc.wait(timeout=10)
        if code != 0:
            failures.append("exit status %d after a close request" % code)
    finally:
        if proc.poll() is None:
            proc.kill()
            failures.append("the viewer was still running")
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("viewer environment test: 1 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
