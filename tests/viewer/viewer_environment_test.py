#!/usr/bin/env python3
"""The viewer draws its default environment with a style under a real display: the 3D window
fills the main window's client area with the white a style is shown on, the model sits in
the middle, resizing the main window resizes the 3D window and draws a frame at once, and
nothing is said on standard error.

usage: viewer_environment_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import os
import subprocess
import sys
import tempfile

from viewer_harness import (client_size, close, expect_quiet, find_window, finish, pixel, skip_without_display,
                            wait_for, xdotool)

# Opening a style clears to white.
EXPECTED = (255, 255, 255)
TOLERANCE = 3






def close_to(a, b):
    return all(abs(x - y) <= TOLERANCE for x, y in zip(a, b))




def is_model(rgb):
    # The sample's body: a light blue fabric, clearly not the white around it.
    return rgb[2] > rgb[0] + 10 and not close_to(rgb, EXPECTED)




def main(viewer, send_close, style):
    if skip_without_display():
        return 0
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    # At the default log level: a raised one would rightly say more.
    env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
    proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    try:
        window = find_window("^QZM Viewer$", proc, errors)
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

        close(proc, send_close, window, failures)
        expect_quiet(errors, failures)
    finally:
        code = finish(proc, failures, "viewer environment test")
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
