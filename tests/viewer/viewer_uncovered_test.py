#!/usr/bin/env python3
"""Another program's window passing over the idle viewer: once it is gone the viewer draws its
picture again without any input (nothing keeps a covered window's pixels here), and then
draws nothing more.

usage: viewer_uncovered_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import os
import re
import shutil
import sys
import tempfile
import time

from viewer_harness import (SolidCover, close, cpu_seconds, differing_share, expect_first_frame, find_window, finish,
                            idle_shot, screen_shot, skip_without_display, start_with_phase_report, wait_for,
                            xdotool)

COVER = (255, 0, 255)
IDLE_SECONDS = 3.0
IDLE_CPU_LIMIT = 0.3


def cover_pixels(picture):
    mark = bytes(COVER)
    return sum(1 for i in range(0, len(picture) - 2, 3) if picture[i:i + 3] == mark)


def main(viewer, send_close, style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzuncovered-")
    env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
    proc, shown = start_with_phase_report(viewer, style, work, env)
    failures = []
    cover = None
    try:
        window = find_window("^QZM Viewer$", proc)
        expect_first_frame(shown, failures)
        geometry = xdotool("getwindowgeometry", window)
        x, y = (int(v) for v in re.search(r"Position: (-?\d+),(-?\d+)", geometry).groups())
        w, h = (int(v) for v in re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
        view = lambda: screen_shot(x, y, w, h)
        # The pointer off the window, so that no motion draws a frame.
        xdotool("mousemove", "0", "0")
        before = idle_shot(proc, view)
        if before is None:
            failures.append("the viewer did not come to rest")
            return 1
        if cover_pixels(before):
            failures.append("the viewer's own picture holds the cover's colour")

        cover = SolidCover(x, y, w, h, COVER)
        if not wait_for(lambda: cover_pixels(view()) > w * h // 2, 30):
            failures.append("the cover did not show over the viewer")
        time.sleep(1.0)
        cover.remove()

        after = idle_shot(proc, view)
        if after is None:
            failures.append("the viewer still draws a minute after it was uncovered")
            return 1
        left = cover_pixels(after)
        if left:
            failures.append("%d pixels of the cover's colour are still in the view" % left)
        elif after != before:
            failures.append("the uncovered view differs from the picture before in %.3f of its pixels"
                            % differing_share(before, after))

        used = cpu_seconds(proc.pid)
        time.sleep(IDLE_SECONDS)
        idle_cpu = cpu_seconds(proc.pid) - used
        print("CPU time over %.0f s at rest after the redraw: %.2f s" % (IDLE_SECONDS, idle_cpu))
        if idle_cpu >= IDLE_CPU_LIMIT:
            failures.append("%.2f s of CPU time over %.0f s at rest" % (idle_cpu, IDLE_SECONDS))

        close(proc, send_close, window, failures)
    finally:
        if cover:
            cover.remove()
        code = finish(proc, failures, "viewer uncovered test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
