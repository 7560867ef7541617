#!/usr/bin/env python3
"""A viewer ended while it combines colour textures with their masks leaves nothing in its
temporary folder. The style has 8 mask pairs of 2048 x 2048, which the worker threads decode,
combine and write as images of 16 MB each; the viewer is ended by a close request and by
SIGTERM, at three moments of the combining: when its first file appears, when the first
combined image is in place, and when two are. Each run must end with status 0, while the
images load, and leave nothing at all under the TMPDIR it was given.

usage: viewer_mask_combine_end_test.py VIEWER SEND_CLOSE_REQUEST MAKE_LARGE_TEXTURE_STYLE"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from viewer_harness import (expect_no_sanitizer_report, find_window, finish, left_behind, logged_close, scaled,
                            skip_without_display, stop, wait_until_no_window)

SIDE = 2048
PAIRS = 8
# Whatever combining writes, under any name it has had: partial files and combined images.
COMBINING = re.compile(r"^(_Large\d+(~\d+)?\.bmp|partial-\d+\.bmp|movedfile.*\.bmp)$")
COMBINED = re.compile(r"^_Large\d+(~\d+)?\.bmp$")


def combining_files(temporary):
    """(files combining wrote, combined images in place) under temporary."""
    written = combined = 0
    for _, _, names in os.walk(temporary):
        for name in names:
            if COMBINING.match(name):
                written += 1
                combined += 1 if COMBINED.match(name) else 0
    return written, combined


def wait_for_moment(proc, temporary, moment):
    """moment: (files written, combined images) to see at least; False when the viewer ended
    or the moment did not come."""
    end = time.time() + scaled(60)
    while time.time() < end and proc.poll() is None:
        written, combined = combining_files(temporary)
        if written >= moment[0] and combined >= moment[1]:
            return True
        time.sleep(0.005)
    return False


def run(name, viewer, send_close, style, moment, ending, work, failures):
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary)
    log = os.path.join(work, "run.log")
    env = dict(os.environ, TMPDIR=temporary, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    wait_until_no_window()
    proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        window = find_window("^QZM Viewer$", proc, errors)
        if not wait_for_moment(proc, temporary, moment):
            failures.append("%s: the viewer ended, or combined nothing, before it was ended" % name)
            return
        if ending == "close":
            subprocess.run([send_close, window], check=True)
        else:
            proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=scaled(30))
            if code != 0:
                failures.append("%s: exit status %d" % (name, code))
        except subprocess.TimeoutExpired:
            failures.append("%s: still running after it was ended" % name)
            return
        expect_no_sanitizer_report(errors, failures, name)
        if not logged_close(log):
            failures.append("%s: the images were all loaded first; make them larger" % name)
        left = left_behind(temporary)
        if left:
            failures.append("%s: left behind %d: %s" % (name, len(left),
                                                        ", ".join(os.path.relpath(f, temporary) for f in left[:5])))
    finally:
        stop(proc)
        shutil.rmtree(temporary, ignore_errors=True)
        if os.path.exists(log):
            os.remove(log)


def main(viewer, send_close, make_style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzmaskend-")
    failures = []
    try:
        style = os.path.join(work, "MaskPairs.qzm")
        subprocess.run([make_style, style, str(SIDE), str(PAIRS)], check=True)
        moments = {"first file": (1, 0), "first combined image": (1, 1), "two combined images": (2, 2)}
        for ending in ("close", "SIGTERM"):
            for moment_name, moment in moments.items():
                run("%s at the %s" % (ending, moment_name), viewer, send_close, style, moment, ending, work,
                    failures)
        return finish(None, failures, "viewer_mask_combine_end")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
