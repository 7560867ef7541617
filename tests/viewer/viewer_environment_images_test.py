#!/usr/bin/env python3
"""An environment names its textures with their folder, the way its files lie: the NURBS
backdrop of a generated "DefEnv.mvr" whose texture is "Images\\Backdrop.bmp" is drawn with
the green image in the Images folder beside that file, not with the red one of the same
name in the folder itself, and nothing is said on standard error; the same when the name is
written in another letter case.

usage: viewer_environment_images_test.py VIEWER SEND_CLOSE_REQUEST MAKE_NURBS_ENV STYLE"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from viewer_harness import (client_size, close, copy_viewer, expect_quiet, find_window, finish, pixel,
                            skip_without_display, wait_for)


def bmp(path, bgra, width=4, height=4):
    rows = bytes(bgra) * (width * height)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


def is_green(rgb):
    r, g, b = rgb
    return g > r + 40 and g > b + 40


def check_name(viewer, send_close, make_env, style, stored, failures):
    """One run with the backdrop's texture stored as stored."""
    work = tempfile.mkdtemp(prefix="qzenvimages-")
    proc = None
    try:
        copy = copy_viewer(viewer, work)
        subprocess.run([make_env, os.path.join(work, "DefEnv.mvr"), stored], check=True)
        os.mkdir(os.path.join(work, "Images"))
        bmp(os.path.join(work, "Images", "Backdrop.bmp"), (0x20, 0xe0, 0x20, 0xff))
        # What a name cut to its last component would find instead.
        bmp(os.path.join(work, "Backdrop.bmp"), (0x20, 0x20, 0xe0, 0xff))
        errors = tempfile.TemporaryFile(mode="w+", errors="replace")
        env = {k: v for k, v in os.environ.items() if k != "QZ_LOG_LEVEL"}
        env["TMPDIR"] = work
        proc = subprocess.Popen([copy, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        window = find_window("^QZM Viewer$", proc, errors)
        w, h = client_size(window)
        # Around the style: the lower corners and the middle of the sides.
        spots = ((10, h - 10), (w - 10, h - 10), (10, h // 2), (w - 10, h // 2))
        if not wait_for(lambda: all(is_green(pixel(window, x, y)) for x, y in spots)):
            for x, y in spots:
                rgb = pixel(window, x, y)
                if not is_green(rgb):
                    failures.append("%s: pixel (%d, %d) is %s, not the green of Images/Backdrop.bmp"
                                    % (stored, x, y, rgb))
        close(proc, send_close, window, failures)
        expect_quiet(errors, failures)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
            failures.append("%s: the viewer was still running" % stored)
        shutil.rmtree(work, ignore_errors=True)


def main(viewer, send_close, make_env, style):
    if skip_without_display():
        return 0
    failures = []
    # As written, and as an environment made where letter case is ignored may write it.
    for stored in ("Images\\Backdrop.bmp", "images\\BACKDROP.Bmp"):
        check_name(viewer, send_close, make_env, style, stored, failures)
    return finish(None, failures, "viewer environment images test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
