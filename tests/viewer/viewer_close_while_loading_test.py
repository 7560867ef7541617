#!/usr/bin/env python3
"""A close request while a large texture decodes ends the viewer within a second, with
status 0: the window shows once the style has opened, the texture then loads, and the
close button is answered while it does.

usage: viewer_close_while_loading_test.py VIEWER SEND_CLOSE_REQUEST MAKE_LARGE_TEXTURE_STYLE"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import finish, hold_display, xdotool

TITLE = "^QZM Viewer$"
# 8192 x 8192: seconds of decoding and colour conversion, well inside the pixel budget.
SIDE = 8192
LIMIT_SECONDS = 1.0
CLOSED_WHILE_LOADING = "closed while loading"


def main(viewer, send_close, make_style):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    hold_display()
    work = tempfile.mkdtemp(prefix="qzclose-")
    failures = []
    proc = None
    try:
        style = os.path.join(work, "LargeTexture.qzm")
        subprocess.run([make_style, style, str(SIDE)], check=True)
        log = os.path.join(work, "viewer.log")
        env = dict(os.environ, TMPDIR=work, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
        proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = None
        end = time.time() + 30
        while window is None and time.time() < end and proc.poll() is None:
            found = xdotool("search", "--onlyvisible", "--name", TITLE, check=False).splitlines()
            window = found[0] if found else None
            if window is None:
                time.sleep(0.02)
        if window is None:
            failures.append("the window did not show")
            return finish(proc, failures, "viewer_close_while_loading")
        subprocess.run([send_close, window], check=True)
        sent = time.time()
        try:
            code = proc.wait(timeout=LIMIT_SECONDS)
            if code != 0:
                failures.append("exit status %d after a close request" % code)
        except subprocess.TimeoutExpired:
            failures.append("still running %.1f s after the close request" % LIMIT_SECONDS)
            try:
                proc.wait(timeout=60)
                failures.append("it ended %.1f s after the close request" % (time.time() - sent))
            except subprocess.TimeoutExpired:
                pass
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        if not failures and CLOSED_WHILE_LOADING not in text:
            failures.append("the close request did not come while the texture loaded; make it larger")
        return finish(proc, failures, "viewer_close_while_loading")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
