#!/usr/bin/env python3
"""Starts the viewer on a package of many meshes, read ahead on its own thread while an
environment of many meshes opens, RUNS times in a row, as the start-up display test does: the
window must show the model and a close request must end the viewer with status 0. Prints how
many runs ended with status 0, and what the others did.

usage: start_read_ahead_runs.py [--build BUILD_DIR] [--runs N] [--tiles T] [--env-meshes M]

BUILD_DIR is a normal build (default: build/ beside this folder); the package holds T x T
meshes (MakeQuadStyle), the environment M meshes besides its floor (MakeDefEnv). Needs DISPLAY,
xdotool and ImageMagick's import."""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "viewer"))

from viewer_harness import client_size, copy_viewer, hold_display, pixel, wait_for  # noqa: E402

TITLE = "^QZM Viewer$"


def is_model(rgb):
    # The package's blue squares.
    return rgb[2] > rgb[0] + 10


def visible_window(proc):
    found = []

    def look():
        found[:] = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                                  capture_output=True, text=True).stdout.split()
        return bool(found) or proc.poll() is not None

    wait_for(look, 120)
    return found[0] if found else None


def first_said(errors):
    """The line of standard error that says most: a sanitizer's error line, else the first."""
    errors.seek(0)
    lines = errors.read().splitlines()
    for line in lines:
        if "ERROR:" in line:
            # Without the process id and the addresses, so that equal errors count together.
            return ": " + re.sub(r" on address .*| on unknown address .*", "", line.split("ERROR:", 1)[1]).strip()
    return ": " + lines[0].strip() if lines else ""


def one_run(viewer, send_close, style):
    """What one start ended with, as a short text; "status 0" for a whole run."""
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    started = time.time()
    proc = subprocess.Popen([viewer, style], stdout=subprocess.DEVNULL, stderr=errors)
    try:
        window = visible_window(proc)
        if window is None:
            if proc.poll() is None:
                return "no window after 120 s", time.time() - started
            return ("status %d before any window%s" % (proc.returncode, first_said(errors)),
                    time.time() - started)
        w, h = client_size(window)
        shown = wait_for(lambda: is_model(pixel(window, w // 2, h // 2)), 60)
        subprocess.run([send_close, window], check=False)
        code = proc.wait(timeout=60)
        if code == 0 and not shown:
            return "status 0, but the model was not shown", time.time() - started
        if code != 0:
            return "status %d after a close request%s" % (code, first_said(errors)), time.time() - started
        return "status 0", time.time() - started
    except subprocess.TimeoutExpired:
        return "still running 60 s after a close request", time.time() - started
    except (subprocess.CalledProcessError, IndexError, AttributeError) as error:
        return "the display could not be read: %s" % error, time.time() - started
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--tiles", type=int, default=200)
    parser.add_argument("--env-meshes", type=int, default=3000)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: set DISPLAY", file=sys.stderr)
        return 2
    build = os.path.abspath(args.build)
    viewer = os.path.join(build, "resources", "qzmviewer")
    send_close = os.path.join(build, "tests", "SendCloseRequest")
    make_env = os.path.join(build, "tools", "MakeDefEnv")
    make_style = os.path.join(build, "tests", "MakeQuadStyle")
    for program in (viewer, send_close, make_env, make_style):
        if not os.access(program, os.X_OK):
            print("missing %s: build the normal flavour with its tests first" % program, file=sys.stderr)
            return 2
    hold_display()
    work = tempfile.mkdtemp(prefix="qzreadahead-")
    try:
        copy = copy_viewer(viewer, work)
        subprocess.run([make_env, os.path.join(work, "DefEnv.mvr"), "500", "400", str(args.env_meshes)], check=True)
        style = os.path.join(work, "tiles.qzm")
        subprocess.run([make_style, style, "40", str(args.tiles)], check=True)
        outcomes = collections.Counter()
        for run in range(args.runs):
            outcome, seconds = one_run(copy, send_close, style)
            outcomes[outcome] += 1
            print("run %d: %s (%.1f s)" % (run + 1, outcome, seconds), flush=True)
        print("%d of %d runs ended with status 0 (package: %d meshes, environment: %d meshes)" %
              (outcomes["status 0"], args.runs, args.tiles * args.tiles, args.env_meshes + 1))
        for outcome, count in outcomes.most_common():
            if outcome != "status 0":
                print("  %d x %s" % (count, outcome))
        return 0 if outcomes["status 0"] == args.runs else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
