#!/usr/bin/env python3
"""The viewer draws its default environment under a real display: the 3D window fills the
main window's client area with the clear colour of the environment's window record, and
resizing the main window resizes the 3D window and draws a frame at once.

usage: viewer_environment_test.py VIEWER SEND_CLOSE_REQUEST"""
import os
import re
import subprocess
import sys
import time

# The clear colour of DefEnv.mvr's window record, (0, 128, 192), which the device takes as
# linear light and the framebuffer stores sRGB-encoded.
RECORD_RGB = (0, 128, 192)
TOLERANCE = 3


def srgb_encode(c):
    v = c / 255.0
    v = v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return round(v * 255)


EXPECTED = tuple(srgb_encode(c) for c in RECORD_RGB)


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


def main(viewer, send_close):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    proc = subprocess.Popen([viewer], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    try:
        window = xdotool("search", "--sync", "--onlyvisible", "--name", "^QZM Viewer$").splitlines()[0]
        if not wait_for(lambda: close_to(pixel(window, 240, 180), EXPECTED)):
            failures.append("centre pixel %s, expected the record's clear colour %s"
                            % (pixel(window, 240, 180), EXPECTED))
        for x, y in ((2, 2), (470, 340)):
            if not close_to(pixel(window, x, y), EXPECTED):
                failures.append("pixel (%d, %d) is %s: the 3D window does not fill the client area"
                                % (x, y, pixel(window, x, y)))

        # Past the old client size only a 3D window that followed the resize draws.
        xdotool("windowsize", window, "800", "600")
        if not wait_for(lambda: close_to(pixel(window, 760, 560), EXPECTED)):
            failures.append("after the resize pixel (760, 560) is %s" % (pixel(window, 760, 560),))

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
    sys.exit(main(*sys.argv[1:3]))
