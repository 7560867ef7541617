#!/usr/bin/env python3
"""The viewer under a real display: its window appears, input sent with xdotool reaches it
as the right messages in client coordinates, and a close request ends it with status 0.

usage: viewer_display_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import os
import re
import subprocess
import sys
import tempfile
import time

from viewer_harness import scaled, find_window, close, xdotool, skip_without_display

WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE = 0x0201, 0x0202, 0x0200
WM_RBUTTONDOWN, WM_MOUSEWHEEL, WM_KEYDOWN, WM_CHAR = 0x0204, 0x020A, 0x0100, 0x0102
LINE = re.compile(r"dispatch hwnd=(\S+) message=0x([0-9a-f]+) wParam=0x([0-9a-f]+) lParam=0x([0-9a-f]+)")




def signed16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def messages(log_path):
    out = []
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.search(line)
            if m:
                out.append((int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)))
    return out


def wait_for(predicate, what, seconds=10):
    end = time.time() + scaled(seconds)
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def main(viewer, send_close, style):
    if skip_without_display():
        return 0
    log = tempfile.NamedTemporaryFile(prefix="qzviewer-", suffix=".log", delete=False).name
    env = dict(os.environ, QZ_LOG_LEVEL="9", QZ_LOG_FILE=log)
    proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    try:
        window = find_window("^QZM Viewer$", proc)
        geometry = xdotool("getwindowgeometry", window)
        # A 500 x 400 window centred on 1920 x 1080; X shows its client area inside the frame.
        if "Position: 718,371" not in geometry or "Geometry: 484x361" not in geometry:
            failures.append("unexpected geometry: " + geometry)

        def sent(message, check=lambda w, l: True):
            return any(m == message and check(w, l) for m, w, l in messages(log))

        xdotool("mousemove", "--window", window, "30", "40", "click", "1")
        wait_for(lambda: sent(WM_LBUTTONUP), "the left click")
        if not sent(WM_LBUTTONDOWN, lambda w, l: signed16(l) == 30 and signed16(l >> 16) == 40):
            failures.append("left button down not at (30, 40)")

        xdotool("mousemove", "--window", window, "10", "10", "mousedown", "1",
                "mousemove", "--window", window, "120", "90", "mouseup", "1")
        wait_for(lambda: sent(WM_MOUSEMOVE, lambda w, l: w & 1 and signed16(l) == 120 and signed16(l >> 16) == 90),
                 "a drag to (120, 90) with the left button held")

        xdotool("mousemove", "--window", window, "200", "150", "click", "3")
        wait_for(lambda: sent(WM_RBUTTONDOWN, lambda w, l: signed16(l) == 200 and signed16(l >> 16) == 150),
                 "the right click at (200, 150)")

        xdotool("click", "--window", window, "4")
        xdotool("click", "--window", window, "5")
        wait_for(lambda: sent(WM_MOUSEWHEEL, lambda w, l: signed16(w >> 16) == 120), "a wheel turn up")
        wait_for(lambda: sent(WM_MOUSEWHEEL, lambda w, l: signed16(w >> 16) == -120), "a wheel turn down")

        xdotool("key", "--window", window, "a", "Up")
        wait_for(lambda: sent(WM_CHAR, lambda w, l: w == ord("a")), "the character a")
        wait_for(lambda: sent(WM_KEYDOWN, lambda w, l: w == 0x26), "the up arrow")

        close(proc, send_close, window, failures)
    finally:
        if proc.poll() is None:
            proc.kill()
            failures.append("the viewer was still running")
    for f in failures:
        print("FAIL:", f)
    if not failures:
        os.unlink(log)
        print("viewer display test: 1 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
