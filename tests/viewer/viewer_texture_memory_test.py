#!/usr/bin/env python3
"""Large textures under an address-space limit (prlimit --as), with no input after start:

- holders: one tile whose 8192 x 8192 texture is read after six of the same size that no
  frame draws (three in hidden sections, three far outside the view), under a 4 GB limit:
  the tile shows its texture, and the viewer then stops drawing;
- large: one tile of a 15800 x 15800 texture under 4 GB, which ends right or untextured
  with one line, never black;
- grid: 36 tiles of 4096 x 4096 textures in a package of some 18 KB, under 3, 4 and 5 GB:
  every tile ends either with its texture or untextured (light grey) with one line naming
  it, never black, and no line blames the image for a lack of memory.

Prints what each run showed. usage: viewer_texture_memory_test.py VIEWER SEND_CLOSE_REQUEST
MAKE_TEXTURE_GRID_STYLE [LIMIT ...]"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import cancelling_zenity, client_size, close, find_window, finish, skip_without_display, wait_for

TITLE = "^QZM Viewer$"
GRID_LIMITS = ("3000000000", "4000000000", "5000000000")
HOLDERS_LIMIT = "4000000000"
# Loads take seconds each on a loaded machine; the limit only ends a run that went wrong.
SETTLE_SECONDS = 240
# The grid the generator lays out, in world units, and what the default camera sees at z = 0:
# a square of half side 200 tan(0.5) / 2 spans half the view's width.
GRID_HALF_WIDTH = 90.0
GRID_HALF_HEIGHT = 64.0
VIEW_HALF_WIDTH = 200.0 * 0.5463024898


def screenshot(window):
    """The window's pixels as (width, height, bytes of RGB)."""
    raw = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    width, height = client_size(window)
    return width, height, raw


def tile_colours(window, columns, rows):
    width, height, raw = screenshot(window)
    if len(raw) < width * height * 3:
        return []
    scale = (width / 2.0) / VIEW_HALF_WIDTH
    colours = []
    for row in range(rows):
        for column in range(columns):
            x = -GRID_HALF_WIDTH + (column + 0.5) * 2 * GRID_HALF_WIDTH / columns
            y = -GRID_HALF_HEIGHT + (row + 0.5) * 2 * GRID_HALF_HEIGHT / rows
            px = int(round(width / 2.0 + x * scale))
            # Row 0 is drawn at the top.
            py = int(round(height / 2.0 + y * scale))
            at = (py * width + px) * 3
            colours.append(tuple(raw[at:at + 3]))
    return colours


def kind(rgb):
    if max(rgb) < 60:
        return "black"
    if max(rgb) - min(rgb) > 60:
        return "right"
    return "untextured"


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def goes_idle(proc, seconds=60):
    """The viewer's CPU time stops growing: no frames are drawn while nothing changes."""
    def idle():
        before = cpu_ticks(proc.pid)
        time.sleep(2)
        return cpu_ticks(proc.pid) - before <= 20
    return wait_for(idle, seconds)


def texture_lines(errors):
    errors.seek(0)
    return errors.read().splitlines()


def run(viewer, send_close, package, limit, columns, rows, env, work, failures, what):
    errors = open(os.path.join(work, "stderr-%s.txt" % what.replace(" ", "-")), "w+", errors="replace")
    proc = subprocess.Popen(["prlimit", "--as=" + limit, "--", viewer, package], env=env,
                            stdout=subprocess.DEVNULL, stderr=errors)
    shown = []
    try:
        window = find_window(TITLE, proc, errors, seconds=60)

        def settled():
            if proc.poll() is not None:
                return True
            colours = tile_colours(window, columns, rows)
            if not colours:
                return False
            kinds = [kind(c) for c in colours]
            named = set(int(n) for n in re.findall(r"texture 'tile-(\d+)\.png'", "\n".join(texture_lines(errors))))
            shown[:] = [kinds, named]
            # An untextured tile without its line may still be loading.
            return all(k == "right" or (k == "untextured" and i in named) for i, k in enumerate(kinds))

        end = time.time() + SETTLE_SECONDS
        done = False
        while time.time() < end and not done:
            done = settled()
            time.sleep(1)
        # Black may be a frame in the middle of uploads: only the settled picture counts.
        if proc.poll() is not None:
            failures.append("%s: the viewer ended with status %d" % (what, proc.returncode))
            return None
        kinds, named = shown if shown else ([], set())
        lines = texture_lines(errors)
        if "black" in kinds:
            failures.append("%s: %d tiles are black" % (what, kinds.count("black")))
        if not done:
            failures.append("%s: after %d s, tiles %r are not right nor untextured with a line: %r" %
                            (what, SETTLE_SECONDS, [i for i, k in enumerate(kinds) if k != "right" and i not in named],
                             lines[:3]))
        blamed = [line for line in lines if "not readable" in line or "cannot be decoded" in line]
        if blamed:
            failures.append("%s: lines blame the image: %r" % (what, blamed[:2]))
        if done and not goes_idle(proc):
            failures.append("%s: the viewer keeps working once every tile is settled" % what)
        for index in named:
            told = [line for line in lines if "'tile-%03d.png'" % index in line]
            if len(told) != 1:
                failures.append("%s: tile %d is told %d times: %r" % (what, index, len(told), told[:3]))
        close(proc, send_close, window, failures, what)
        return kinds.count("right"), kinds.count("untextured"), kinds.count("black")
    except RuntimeError as e:
        failures.append("%s: %s" % (what, " ".join(str(e).split())[:300]))
        return None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        errors.close()


def holders_idle(viewer, send_close, package, env, work, failures):
    """The tile shows its texture; once it does, the viewer draws no more frames."""
    times = os.path.join(work, "phases.txt")
    errors = open(os.path.join(work, "stderr-holders.txt"), "w+", errors="replace")
    proc = subprocess.Popen(["prlimit", "--as=" + HOLDERS_LIMIT, "--", viewer, package],
                            env=dict(env, QZ_PHASE_TIMES=times), stdout=subprocess.DEVNULL, stderr=errors)
    try:
        window = find_window(TITLE, proc, errors, seconds=60)
        if not wait_for(lambda: proc.poll() is not None or kind(tile_colours(window, 1, 1)[0]) == "right",
                        SETTLE_SECONDS):
            failures.append("holders: the drawn tile still shows %s, not its texture; standard error %r" %
                            (tile_colours(window, 1, 1), texture_lines(errors)[:3]))
            return
        if proc.poll() is not None:
            failures.append("holders: the viewer ended with status %d" % proc.returncode)
            return
        if not goes_idle(proc):
            failures.append("holders: the viewer keeps working once the tile is shown")
        print("holders: the drawn tile shows its texture under %s bytes" % HOLDERS_LIMIT)
        close(proc, send_close, window, failures, "holders")
    except RuntimeError as e:
        failures.append("holders: " + " ".join(str(e).split())[:300])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        errors.close()


def main(viewer, send_close, maker, *limits):
    if skip_without_display():
        return 0
    failures = []
    work = tempfile.mkdtemp(prefix="qztexmem-")
    cancelling_zenity(work)
    env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
    env.update(TMPDIR=work, PATH=work + os.pathsep + os.environ.get("PATH", ""))
    try:
        holders = os.path.join(work, "holders.qzm")
        grid = os.path.join(work, "grid.qzm")
        subprocess.run([maker, holders, "8192", "1", "1", "6"], check=True)
        large = os.path.join(work, "large.qzm")
        subprocess.run([maker, grid, "4096", "6", "6"], check=True)
        subprocess.run([maker, large, "15800", "1", "1"], check=True)
        holders_idle(viewer, send_close, holders, env, work, failures)
        got = run(viewer, send_close, large, HOLDERS_LIMIT, 1, 1, env, work, failures, "large tile")
        if got:
            print("large tile under %s bytes: %d right, %d untextured, %d black" % ((HOLDERS_LIMIT,) + got))
        for limit in limits or GRID_LIMITS:
            got = run(viewer, send_close, grid, limit, 6, 6, env, work, failures, "grid under %s" % limit)
            if got:
                print("grid under %s bytes: %d right, %d untextured, %d black" % ((limit,) + got))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer texture memory test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
