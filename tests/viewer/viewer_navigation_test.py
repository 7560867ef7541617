#!/usr/bin/env python3
"""The camera follows the mouse in the running viewer: the wheel zooms (the model covers a
different share of the window once the view has settled) and a left drag to the side turns
the view (the settled picture changes while the model stays in view).

usage: viewer_navigation_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import re
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import (close, expect_first_frame, find_window, finish, idle_shot, skip_without_display,
                            start_with_phase_report, xdotool)

WHITE = (255, 255, 255)




def shot(window):
    """The window's pixels as bytes of r, g, b, and its size."""
    m = re.search(r"Geometry: (\d+)x(\d+)", xdotool("getwindowgeometry", window))
    w, h = int(m.group(1)), int(m.group(2))
    data = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"],
                          check=True, capture_output=True).stdout
    return data, w, h


def model_pixels(data):
    # Everything clearly off the white background belongs to the scene's model or floor.
    return sum(1 for i in range(0, len(data) - 2, 3)
               if 255 * 3 - (data[i] + data[i + 1] + data[i + 2]) > 30)


def differing(a, b):
    n = min(len(a), len(b)) // 3
    return sum(1 for i in range(0, n * 3, 3) if a[i:i + 3] != b[i:i + 3]) / max(n, 1)


def settled(proc, window, seconds=30):
    """The picture once the viewer draws no more (the camera eased to rest): two equal shots
    alone are also what a window not drawn yet gives on a slow machine."""
    picture = idle_shot(proc, lambda: shot(window)[0], seconds)
    return picture if picture is not None else shot(window)[0]


def main(viewer, send_close, style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qznavigation-")
    proc, shown = start_with_phase_report(viewer, style, work)
    failures = []
    try:
        window = find_window("^QZM Viewer$", proc)
        expect_first_frame(shown, failures)
        _, w, h = shot(window)
        start = settled(proc, window)
        start_count = model_pixels(start)
        if start_count == 0:
            failures.append("no model is shown before any input")

        # A wheel turns where the pointer is: over the view, wherever an earlier test left it.
        xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        for _ in range(4):
            xdotool("click", "--window", window, "4")
            time.sleep(0.1)
        zoomed = settled(proc, window)
        zoomed_count = model_pixels(zoomed)
        if abs(zoomed_count - start_count) < 0.05 * start_count:
            failures.append("four wheel notches left the model's share at %d of %d pixels"
                            % (zoomed_count, start_count))

        cx, cy = w // 2, h // 2
        xdotool("mousemove", "--window", window, str(cx), str(cy), "mousedown", "1")
        xdotool("mousemove", "--window", window, str(cx + 150), str(cy + 5))
        time.sleep(1.0)
        xdotool("mouseup", "1")
        turned = settled(proc, window)
        change = differing(zoomed, turned)
        if change < 0.01:
            failures.append("a drag to the side changed only %.3f of the picture" % change)
        if model_pixels(turned) == 0:
            failures.append("the model left the view after the drag")

        close(proc, send_close, window, failures)
    finally:
        code = finish(proc, failures, "viewer navigation test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
