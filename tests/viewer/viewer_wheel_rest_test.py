#!/usr/bin/env python3
"""One wheel notch and no further input: the camera eases all the way to where the notch sent
it, then the viewer draws nothing. A pointer move without buttons draws one more frame, which
would step an easing left unfinished; the picture it draws is the one already shown. Notches
out to the farthest distance, and one past it, come to rest too.

usage: viewer_wheel_rest_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import os
import re
import shutil
import sys
import tempfile
import time

from viewer_harness import (client_size, close, cpu_seconds, differing_share, expect_first_frame, find_window, finish,
                            idle_shot, skip_without_display, start_with_phase_report, wait_for, window_shot, xdotool)

WM_MOUSEMOVE = 0x0200
IDLE_SECONDS = 3.0
IDLE_CPU_LIMIT = 0.3
# From the style's framing at 200 the farthest distance, 550, is some six notches out.
FARTHEST_NOTCHES = 15


def moves_dispatched(log):
    with open(log, encoding="utf-8", errors="replace") as f:
        return len(re.findall(r"dispatch hwnd=\S+ message=0x%04x " % WM_MOUSEMOVE, f.read()))


def expect_quiet_cpu(proc, where, failures):
    used = cpu_seconds(proc.pid)
    time.sleep(IDLE_SECONDS)
    idle_cpu = cpu_seconds(proc.pid) - used
    print("CPU time over %.0f s at rest %s: %.2f s" % (IDLE_SECONDS, where, idle_cpu))
    if idle_cpu >= IDLE_CPU_LIMIT:
        failures.append("%.2f s of CPU time over %.0f s at rest %s" % (idle_cpu, IDLE_SECONDS, where))


def main(viewer, send_close, style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzwheel-")
    log = os.path.join(work, "viewer.log")
    # The trace level logs every message, which is how the forced frame is known to be asked.
    proc, shown = start_with_phase_report(viewer, style, work, dict(os.environ, QZ_LOG_LEVEL="9", QZ_LOG_FILE=log))
    failures = []
    try:
        window = find_window("^QZM Viewer$", proc)
        expect_first_frame(shown, failures)
        w, h = client_size(window)
        shoot = lambda: window_shot(window)
        xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        before = idle_shot(proc, shoot)
        if before is None:
            failures.append("the viewer did not come to rest before the notch")
            return 1

        xdotool("click", "4")
        rest = idle_shot(proc, shoot)
        if rest is None:
            failures.append("the viewer still draws a minute after one wheel notch")
            return 1
        if differing_share(before, rest) < 0.01:
            failures.append("one wheel notch left the picture as it was")

        expect_quiet_cpu(proc, "after the notch", failures)

        moves = moves_dispatched(log)
        xdotool("mousemove", "--window", window, str(w // 2 + 3), str(h // 2 + 2))
        if not wait_for(lambda: moves_dispatched(log) > moves, 30):
            failures.append("the pointer move did not reach the viewer")
        again = idle_shot(proc, shoot)
        if again is None:
            failures.append("the viewer still draws a minute after a pointer move")
        elif again != rest:
            failures.append("a frame drawn after the camera came to rest changed %.3f of the picture: "
                            "the easing had stopped short" % differing_share(rest, again))

        # Notches away from the model until the farthest distance holds the camera: the
        # notch then aims past where it can go, and the viewer must still come to rest.
        picture = again
        for notch in range(FARTHEST_NOTCHES):
            xdotool("click", "5")
            settled = idle_shot(proc, shoot)
            if settled is None:
                failures.append("the viewer still draws a minute after notch %d away from the model" % (notch + 1))
                break
            if settled == picture:
                print("the farthest distance held the camera at notch %d" % (notch + 1))
                break
            picture = settled
        else:
            failures.append("%d notches away from the model never reached the farthest distance" % FARTHEST_NOTCHES)
        expect_quiet_cpu(proc, "at the farthest distance", failures)

        close(proc, send_close, window, failures)
    finally:
        code = finish(proc, failures, "viewer wheel rest test")
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
