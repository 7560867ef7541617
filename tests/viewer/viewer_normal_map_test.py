#!/usr/bin/env python3
"""A style whose material has a colour texture and a normal map (whose record asks for sRGB,
so that its first bind reads it again as linear data) shows its colour texture with no input
after it opens, and keeps showing it; a frame forced afterwards by a pointer move changes
nothing; and once the picture has settled the viewer takes next to no processor time.

usage: viewer_normal_map_test.py VIEWER SEND_CLOSE_REQUEST MAKE_NORMAL_MAP_STYLE"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import (client_size, close, expect_quiet, find_window, finish, pixel, skip_without_display,
                            wait_for, xdotool)

# The colour texture's orange (red, green, blue), under the default environment's light.
def is_textured(rgb):
    return rgb[0] > rgb[1] + 40 and rgb[1] > rgb[2] + 20


# However loaded the machine, a viewer waiting for messages takes almost no processor time; one
# that keeps drawing takes much of it.
IDLE_SHARE_LIMIT = 0.25
IDLE_SECONDS = 3.0


def cpu_ticks(pid):
    """User and system clock ticks the process has used (/proc/PID/stat fields 14 and 15)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main(viewer, send_close, make_style):
    if skip_without_display():
        return 0
    failures = []
    work = tempfile.mkdtemp(prefix="qznormalmap-")
    proc = None
    try:
        style = os.path.join(work, "NormalMap.qzm")
        subprocess.run([make_style, style, "50"], check=True)
        env = dict(os.environ, TMPDIR=work)
        env.pop("QZ_LOG_LEVEL", None)
        with open(os.path.join(work, "stderr.txt"), "w+", errors="replace") as errors:
            proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
            window = find_window("^QZM Viewer$", proc, errors)
            w, h = client_size(window)
            # Below the middle row, where the environment's floor lies edge-on.
            x, y = w // 2, h // 2 + h // 10

            def at():
                return pixel(window, x, y)

            if not wait_for(lambda: is_textured(at()), 60):
                failures.append("with no input the square shows %s, not its colour texture" % (at(),))
            else:
                settled = at()
                # Still so once every frame the opening asked for has been drawn.
                start = cpu_ticks(proc.pid)
                began = time.monotonic()
                time.sleep(IDLE_SECONDS)
                used = (cpu_ticks(proc.pid) - start) / os.sysconf("SC_CLK_TCK")
                elapsed = time.monotonic() - began
                print("idle after settling: %.2f s of processor time in %.2f s" % (used, elapsed))
                if used > IDLE_SHARE_LIMIT * elapsed:
                    failures.append("the settled viewer used %.2f s of processor time in %.2f s" % (used, elapsed))
                if at() != settled:
                    failures.append("the picture changed from %s to %s with no input" % (settled, at()))
                # A pointer move draws a frame; it must show what was there.
                xdotool("mousemove", "--window", window, str(w // 3), str(h // 3))
                xdotool("mousemove", "--window", window, str(w // 3 + 5), str(h // 3 + 5))
                # A frame that has not come yet cannot have changed the picture either.
                time.sleep(1)
                if at() != settled:
                    failures.append("a forced redraw changed the picture from %s to %s" % (settled, at()))
            close(proc, send_close, window, failures)
            proc = None
            expect_quiet(errors, failures)
    finally:
        code = finish(proc, failures, "viewer normal map test")
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
