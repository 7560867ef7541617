#!/usr/bin/env python3
"""The default environment's speeds move the camera visibly in the running viewer: Up
presses bring the camera closer (the model covers clearly more of the settled picture, and
Down takes it back), and a left drag to the view's top edge moves the camera's height, so
that the model moves far down the picture within a few seconds of holding it.

usage: viewer_camera_speeds_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import re
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import (client_size, close, expect_first_frame, find_window, finish, idle_shot, scaled,
                            skip_without_display, start_with_phase_report, xdotool)

# Each press is one step whatever the frame rate: five of them must grow the model by more
# than this share of its pixels (3 units a step from 200 away give about 17%).
UP_PRESSES = 5
UP_GROWTH = 0.08
# Held at the top edge the camera's height changes by some 2 units a frame: the model moves
# this many pixels down in some 25 frames. The drag is let go once it has, and must get there
# within this long at the edge, at as few as 6 frames a second.
DRAG_SHIFT = 100
DRAG_SECONDS = 4.0
PULSE_SECONDS = 0.02


def shot(window):
    """The window's pixels as bytes of r, g, b, and its size."""
    m = re.search(r"Geometry: (\d+)x(\d+)", xdotool("getwindowgeometry", window))
    w, h = int(m.group(1)), int(m.group(2))
    data = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"],
                          check=True, capture_output=True).stdout
    return data, w, h


def model(picture):
    """How many pixels are clearly off the white background, and their mean row."""
    data, w, _ = picture
    count = 0
    rows = 0
    for i in range(0, len(data) - 2, 3):
        if 255 * 3 - (data[i] + data[i + 1] + data[i + 2]) > 30:
            count += 1
            rows += (i // 3) // w
    return count, (rows / count if count else 0.0)


def settled(proc, window, seconds=30):
    """The picture once the viewer draws no more (the camera eased to rest): two equal shots
    alone are also what a window not drawn yet gives on a slow machine."""
    picture = idle_shot(proc, lambda: shot(window), seconds)
    return picture if picture is not None else shot(window)


def still(window, seconds=10):
    """The picture once two shots a fifth of a second apart are the same: cheaper than
    settled() between the pulses of a drag."""
    end = time.time() + scaled(seconds)
    picture = shot(window)
    while time.time() < end:
        time.sleep(0.2)
        again = shot(window)
        if again == picture:
            break
        picture = again
    return picture


def check_up_presses(proc, window, failures):
    # The view takes the keyboard when clicked; at its centre a click moves nothing.
    w, h = client_size(window)
    xdotool("mousemove", "--window", window, str(w // 2), str(h // 2), "click", "1")
    start_count, _ = model(settled(proc, window))
    if start_count == 0:
        failures.append("no model is shown before any input")
        return
    for _ in range(UP_PRESSES):
        xdotool("key", "--window", window, "Up")
        time.sleep(0.1)
    closer_count, _ = model(settled(proc, window))
    if closer_count < (1 + UP_GROWTH) * start_count:
        failures.append("%d Up presses grew the model from %d to only %d pixels"
                        % (UP_PRESSES, start_count, closer_count))
    for _ in range(UP_PRESSES):
        xdotool("key", "--window", window, "Down")
        time.sleep(0.1)
    back_count, _ = model(settled(proc, window))
    if abs(back_count - start_count) > 0.02 * start_count:
        failures.append("as many Down presses left the model at %d pixels, not back at %d"
                        % (back_count, start_count))


def check_vertical_drag(proc, window, failures):
    _, start_row = model(settled(proc, window))
    w, h = client_size(window)
    cx, cy = w // 2, h // 2
    xdotool("mousemove", "--window", window, str(cx), str(cy), "mousedown", "1")
    # Held at the top edge in pulses, back at the press point between them, where the camera
    # stays: each pulse is as long as the frame rate allows a step of a few pixels, so that
    # neither a fast viewer nor a slow shot lets the model run out of the view.
    held = scaled(DRAG_SECONDS)
    spent = 0.0
    moved = 0.0
    pulse = PULSE_SECONDS
    while moved < DRAG_SHIFT and spent < held:
        began = time.time()
        xdotool("mousemove", "--window", window, str(cx), "0", "sleep", "%.3f" % pulse,
                "mousemove", "--window", window, str(cx), str(cy))
        spent += time.time() - began
        count, row = model(still(window))
        if not count:
            moved = 0.0
            break
        step = row - start_row - moved
        moved = row - start_row
        if step < DRAG_SHIFT / 20:
            pulse = min(pulse * 2, 1.0)
        elif step > DRAG_SHIFT / 4:
            pulse /= 2
    xdotool("mouseup", "1")
    if moved < DRAG_SHIFT:
        failures.append("a drag held %.1f s at the top edge moved the model down by only %.1f pixels"
                        % (spent, moved))
    count, row = model(settled(proc, window))
    if count == 0:
        failures.append("the model left the view after the drag")
    elif row - start_row < DRAG_SHIFT:
        failures.append("after the drag the settled model is %.1f pixels lower, not %d" % (row - start_row, DRAG_SHIFT))


def main(viewer, send_close, style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzspeeds-")
    proc, shown = start_with_phase_report(viewer, style, work)
    failures = []
    try:
        window = find_window("^QZM Viewer$", proc)
        expect_first_frame(shown, failures)
        check_up_presses(proc, window, failures)
        check_vertical_drag(proc, window, failures)
        close(proc, send_close, window, failures)
    finally:
        code = finish(proc, failures, "viewer camera speeds test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
