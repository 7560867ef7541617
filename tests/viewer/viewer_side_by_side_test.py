#!/usr/bin/env python3
"""Two viewers of one user side by side, as a user compares two colourways of a style: both
packages name their textures "t00.bmp" to "t35.bmp", in red and in green, and are opened
0.2 s apart. Each viewer draws its own colours in all of its tiles; after the green one ends,
the red one still draws red and its files are still there; after both end nothing is left.
A viewer that was killed leaves its folder behind; the next one to start removes it, and
never what a live viewer holds.

Under an address-space limit (prlimit --as), as a user's session may set, a viewer reads some
of its textures frames after it wrote them, when the other viewer has long written its own.

usage: viewer_side_by_side_test.py VIEWER SEND_CLOSE_REQUEST MAKE_COLOURWAY_STYLE [LIMIT_AS]
  LIMIT_AS: the address-space limit in bytes for every viewer; 0 or none: no limit (the
  address sanitizer's shadow memory cannot live under one)."""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from viewer_harness import (client_size, close, find_window, finish, skip_without_display, left_behind, resize_window,
                            shared_folders, unpacked_files, wait_for, xdotool)

TITLE = "^QZM Viewer$"
TILES = 6
# Framed by the default environment, a square of this half side spans half the view's width.
HALF_SIDE = 200.0 * math.tan(0.5) / 2
# Large enough that a viewer is often still reading its textures when the other one writes its
# own; the viewers killed and started later need no more than a few pixels.
TEXTURE_SIDE = 1024
SMALL_TEXTURE_SIDE = 8
# Set from the command line.
limit_as = 0
RED, GREEN = "e02828", "28c828"
LIMIT_SECONDS = 60


def texture_colour(path):
    """The colour of a solid BMP file as "rrggbb", or None when it is not one."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 58 or data[:2] != b"BM":
        return None
    offset = int.from_bytes(data[10:14], "little")
    b, g, r = data[offset:offset + 3]
    return "%02x%02x%02x" % (r, g, b)


def files_in(temporary, colour):
    """The textures of a colourway anywhere in temporary that still hold its colour."""
    found = []
    for folder, _, names in os.walk(temporary):
        found.extend(n for n in names if re.fullmatch(r"t\d\d\.bmp", n)
                     and texture_colour(os.path.join(folder, n)) == colour)
    return len(found)


def window_pixels(window):
    """The window's client area: width, height and its RGB bytes, row after row."""
    out = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], check=True,
                         capture_output=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", out)
    return int(m.group(1)), int(m.group(2)), out[m.end():]


def kind(rgb):
    r, g, b = rgb
    if r > g + 60 and r > b + 60:
        return "red"
    if g > r + 60 and g > b + 60:
        return "green"
    return "other"


def tiles(window):
    """What each tile shows at its centre: "red", "green" or "other"."""
    try:
        w, h, data = window_pixels(window)
    except (subprocess.CalledProcessError, AttributeError):
        return ["other"] * (TILES * TILES)
    quarter = w / 4.0
    step = 2 * quarter / TILES
    found = []
    for row in range(TILES):
        for column in range(TILES):
            x = int(w / 2.0 - quarter + (column + 0.5) * step)
            y = int(h / 2.0 - quarter + (row + 0.5) * step)
            at = (y * w + x) * 3
            found.append(kind(tuple(data[at:at + 3])))
    return found


def summary(shown):
    return ", ".join("%d %s" % (shown.count(k), k) for k in ("red", "green", "other") if shown.count(k))


def settle(window):
    """What the window shows once every tile is drawn in one of the two colours (or the limit
    passed)."""
    shown = []

    def drawn():
        shown[:] = tiles(window)
        return "other" not in shown

    wait_for(drawn, LIMIT_SECONDS)
    return shown


def redraw(window, width, height):
    """A fresh frame at a new size: a resize draws one at once, and what the window showed
    before (or what lay over it) cannot pass for it, since the tiles move with the size."""
    resize_window(window, width, height)
    wait_for(lambda: client_size(window) == (width, height), 10)


def visible_windows():
    return xdotool("search", "--onlyvisible", "--name", TITLE, check=False).splitlines()


def start(viewer, style, env, errors):
    limit = ["prlimit", "--as=%d" % limit_as, "--"] if limit_as else []
    return subprocess.Popen([*limit, viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)


def end(proc, failures, what):
    """Ends a viewer as the session would (an end signal); it must end with status 0."""
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=LIMIT_SECONDS)
        if code != 0:
            failures.append("%s: exit status %d after an end signal" % (what, code))
    except subprocess.TimeoutExpired:
        failures.append("%s: still running %d s after an end signal" % (what, LIMIT_SECONDS))


def own_entries(temporary, pid):
    """The folder and lock of the viewer pid in the shared folders."""
    found = []
    for shared in shared_folders(temporary):
        found.extend(os.path.join(shared, n) for n in os.listdir(shared)
                     if re.fullmatch(r"%d(-\d+)?(\.lock)?" % pid, n))
    return found


def side_by_side(viewer, send_close, red, green, temporary, env, errors, failures, procs):
    first = start(viewer, red, env, errors)
    procs.append(first)
    time.sleep(0.2)
    second = start(viewer, green, env, errors)
    procs.append(second)
    if not wait_for(lambda: len(visible_windows()) >= 2 or first.poll() is not None or second.poll() is not None,
                    LIMIT_SECONDS):
        failures.append("side by side: the two windows did not both show")
        return
    if first.poll() is not None or second.poll() is not None:
        failures.append("side by side: a viewer ended before both windows showed")
        return
    # Both are centred on the screen, one over the other: put them apart and draw each again.
    windows = visible_windows()[:2]
    for window, x, size in zip(windows, (20, 700), ((600, 460), (620, 470))):
        xdotool("windowmove", window, str(x), "150")
        redraw(window, *size)
    shown = sorted((summary(settle(window)) for window in windows))
    if shown != ["36 green", "36 red"]:
        failures.append("side by side: the windows show %s, not one all red and one all green" % " and ".join(shown))
    if len(unpacked_files(temporary, first.pid)) != TILES * TILES:
        failures.append("side by side: the red viewer's folder holds %s" % unpacked_files(temporary, first.pid))

    end(second, failures, "green viewer")
    # The window left is the red viewer's.
    if not wait_for(lambda: len(visible_windows()) == 1, LIMIT_SECONDS):
        failures.append("after the green viewer ended: %d windows" % len(visible_windows()))
        return
    window = visible_windows()[0]
    redraw(window, 560, 430)
    shown = summary(settle(window))
    if shown != "36 red":
        failures.append("after the green viewer ended: the red viewer shows %s" % shown)
    kept = files_in(temporary, RED)
    if kept != TILES * TILES:
        failures.append("after the green viewer ended: %d of the red viewer's %d files are left" %
                        (kept, TILES * TILES))
    if own_entries(temporary, second.pid):
        failures.append("after the green viewer ended: its folder stays: %s" % own_entries(temporary, second.pid))

    close(first, send_close, window, failures, "red viewer")
    left = left_behind(temporary)
    if left:
        failures.append("after both ended: left behind: %s" %
                        ", ".join(os.path.relpath(f, temporary) for f in left[:6]))


def killed_and_live(viewer, red, green, temporary, env, errors, failures, procs):
    killed = start(viewer, red, env, errors)
    procs.append(killed)
    find_window(TITLE, killed, errors)
    live = start(viewer, green, env, errors)
    procs.append(live)
    if not wait_for(lambda: len(visible_windows()) >= 2 or live.poll() is not None, LIMIT_SECONDS):
        failures.append("killed: the live viewer's window did not show")
        return
    killed.kill()
    killed.wait()
    held = own_entries(temporary, killed.pid)
    if len(held) != 2 or len(unpacked_files(temporary, killed.pid)) != TILES * TILES:
        failures.append("killed: the killed viewer's folder and lock are not there to be removed: %s" % held)
        return
    # The next viewer to start removes them, and nothing of the live one's.
    following = start(viewer, red, env, errors)
    procs.append(following)
    if not wait_for(lambda: len(visible_windows()) >= 2 and not own_entries(temporary, killed.pid)
                    or following.poll() is not None, LIMIT_SECONDS):
        failures.append("killed: left after the next viewer started: %s" % own_entries(temporary, killed.pid))
    if following.poll() is not None:
        failures.append("killed: the next viewer ended with status %d" % following.returncode)
    if len(unpacked_files(temporary, live.pid)) != TILES * TILES or files_in(temporary, GREEN) != TILES * TILES:
        failures.append("killed: the live viewer's files went: %s" % unpacked_files(temporary, live.pid))
    for proc, what in ((following, "next viewer"), (live, "live viewer")):
        if proc.poll() is None:
            end(proc, failures, what)
    left = left_behind(temporary)
    if left:
        failures.append("killed: left behind after the others ended: %s" %
                        ", ".join(os.path.relpath(f, temporary) for f in left[:6]))


def main(viewer, send_close, make_style, limit="0"):
    global limit_as
    limit_as = int(limit)
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzsidebyside-")
    failures = []
    procs = []
    try:
        styles = {}
        for name, colour, side in (("red", RED, TEXTURE_SIDE), ("green", GREEN, TEXTURE_SIDE),
                                   ("small red", RED, SMALL_TEXTURE_SIDE), ("small green", GREEN, SMALL_TEXTURE_SIDE)):
            styles[name] = os.path.join(work, name.replace(" ", "-") + ".qzm")
            subprocess.run([make_style, styles[name], str(TILES), "%.4f" % HALF_SIDE, colour, str(side)], check=True)
        temporary = os.path.join(work, "tmp")
        os.mkdir(temporary)
        env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
        env["TMPDIR"] = temporary
        with open(os.path.join(work, "stderr.txt"), "w+", errors="replace") as errors:
            side_by_side(viewer, send_close, styles["red"], styles["green"], temporary, env, errors, failures, procs)
            for proc in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            shutil.rmtree(temporary, ignore_errors=True)
            os.mkdir(temporary)
            killed_and_live(viewer, styles["small red"], styles["small green"], temporary, env, errors, failures, procs)
    finally:
        # Each phase ends its viewers and says when one would not; what a failed phase left
        # running goes here.
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        code = finish(None, failures, "viewer side by side test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
