#!/usr/bin/env python3
"""SIGINT (Ctrl-C in the terminal), SIGTERM and SIGHUP end the viewer as a close request
does: promptly, with status 0, and without a file of the package left in the temporary
folder. Each signal is sent at idle (the sample style shown, its textures and logo unpacked)
and while a large texture decodes.

usage: viewer_end_signal_test.py VIEWER MAKE_LARGE_TEXTURE_STYLE SAMPLE_STYLE"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from viewer_harness import find_window, finish, hold_display, sanitizer_report, unpacked_files

SIDE = 8192
IDLE_LIMIT_SECONDS = 5.0
LOADING_LIMIT_SECONDS = 2.0
CLOSED_WHILE_LOADING = "closed while loading"


def run(name, args, sig, loading, work, failures):
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary, exist_ok=True)
    log = os.path.join(work, "signal.log")
    env = dict(os.environ, TMPDIR=temporary, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        find_window("^QZM Viewer$", proc, errors)
        if not loading:
            time.sleep(0.5) # a few frames at idle
        if not unpacked_files(temporary):
            failures.append("%s: nothing was unpacked, so nothing shows the files go" % name)
        proc.send_signal(sig)
        limit = LOADING_LIMIT_SECONDS if loading else IDLE_LIMIT_SECONDS
        try:
            code = proc.wait(timeout=limit)
            if code != 0:
                failures.append("%s: exit status %d" % (name, code))
        except subprocess.TimeoutExpired:
            failures.append("%s: still running %.1f s after the signal" % (name, limit))
        report = sanitizer_report(errors)
        if report:
            failures.append("%s: %s" % (name, report))
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        if loading and proc.returncode == 0 and CLOSED_WHILE_LOADING not in text:
            failures.append("%s: the texture had loaded first; make it larger" % name)
        left = unpacked_files(temporary)
        if left:
            failures.append("%s: files left behind: %s" % (name, ", ".join(os.path.basename(f) for f in left[:5])))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(temporary, ignore_errors=True)
        if os.path.exists(log):
            os.remove(log)


def main(viewer, make_style, sample):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    hold_display()
    work = tempfile.mkdtemp(prefix="qzsignal-")
    failures = []
    try:
        large = os.path.join(work, "LargeTexture.qzm")
        subprocess.run([make_style, large, str(SIDE)], check=True)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            run("%s at idle" % sig.name, [viewer, sample], sig, False, work, failures)
            run("%s while a texture loads" % sig.name, [viewer, large], sig, True, work, failures)
        return finish(None, failures, "viewer_end_signal")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
