#!/usr/bin/env python3
"""SIGINT (Ctrl-C in the terminal), SIGTERM and SIGHUP end the viewer as a close request
does: promptly, with status 0, and without a file of the package left in the temporary
folder. Each signal is sent at idle (the sample style shown, its textures and logo unpacked),
while a large texture decodes, and while a generated environment of many nodes is read (the
window still hidden; the style named does not exist and a scripted zenity cancels the dialog
that asks for another, so only a run ended while it reads ends with 0). And while the
start-up dialog that asks for a style is open (a scripted zenity that waits): the dialog goes
and the viewer ends with 0, whether the signal reaches the viewer alone or, as Ctrl-C in a
terminal does, its whole process group.

usage: viewer_end_signal_test.py VIEWER MAKE_LARGE_TEXTURE_STYLE SAMPLE_STYLE MAKE_LARGE_ENV"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from viewer_harness import (copy_viewer, executable_script, expect_end, expect_no_sanitizer_report, find_window, finish,
                            left_behind, logged_close, scaled, skip_without_display, stop, unpacked_files,
                            viewer_with_environment, wait_until_no_window, window_while_running)

SIDE = 8192
# About a second of reading on an idle machine; the signal is sent as soon as the window
# exists, which is just before the read starts.
ENVIRONMENT_NODES = 1500000
IDLE_LIMIT_SECONDS = 5.0
LOADING_LIMIT_SECONDS = 2.0


# A busy machine can find the window only once a load is over; such a run shows nothing of a
# signal during the load, and is run again.
LOADING_ATTEMPTS = 3


def run(name, args, sig, loading, work, failures, path=None):
    """loading: "" (idle), "texture" or "environment". False when a load was meant to be under
    way and was over before the signal."""
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary, exist_ok=True)
    log = os.path.join(work, "signal.log")
    env = dict(os.environ, TMPDIR=temporary, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
    if path:
        env["PATH"] = path + os.pathsep + env.get("PATH", "")
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    wait_until_no_window()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        if loading == "environment":
            if window_while_running(proc) is None:
                failures.append("%s: no main window was made" % name)
                return True
        else:
            find_window("^QZM Viewer$", proc, errors)
        if not loading:
            time.sleep(0.5)  # a few frames at idle
        # Nothing of the package is unpacked before the environment is read.
        if loading != "environment" and not unpacked_files(temporary):
            failures.append("%s: nothing was unpacked, so nothing shows the files go" % name)
        proc.send_signal(sig)
        expect_end(proc, scaled(LOADING_LIMIT_SECONDS if loading else IDLE_LIMIT_SECONDS), failures, name,
                   "after the signal")
        expect_no_sanitizer_report(errors, failures, name)
        caught = not loading or proc.returncode != 0 or logged_close(log)
        left = left_behind(temporary)
        if left:
            failures.append("%s: left behind: %s" % (name, ", ".join(os.path.relpath(f, temporary) for f in left[:5])))
    finally:
        stop(proc)
        shutil.rmtree(temporary, ignore_errors=True)
        if os.path.exists(log):
            os.remove(log)
    return caught


def run_while_loading(name, args, sig, loading, work, failures, path=None):
    for _ in range(LOADING_ATTEMPTS):
        if run(name, args, sig, loading, work, failures, path):
            return
    failures.append("%s: the load was over first in each of %d runs; make it larger" % (name, LOADING_ATTEMPTS))


def dialog_run(name, viewer, sig, group, work, failures):
    """The environment is the build's own; the style named does not exist, so the dialog for
    another opens and waits until it is ended."""
    folder = os.path.join(work, "dialog")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, "qzmviewer")
    if not os.path.exists(copy):
        copy = copy_viewer(viewer, folder)
        os.symlink(os.path.join(os.path.dirname(os.path.realpath(viewer)), "DefEnv.mvr"),
                   os.path.join(folder, "DefEnv.mvr"))
    up = os.path.join(work, "dialog-up")
    waited = os.path.join(work, "dialog-waited")
    for f in (up, waited):
        if os.path.exists(f):
            os.remove(f)
    executable_script(os.path.join(folder, "zenity"),
                      "#!/bin/sh\necho $$ > '%s'\nsleep 60\ntouch '%s'\nexit 1\n" % (up, waited))
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary, exist_ok=True)
    env = dict(os.environ, TMPDIR=temporary, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    wait_until_no_window()
    proc = subprocess.Popen([copy, os.path.join(work, "NoSuchStyle.qzm")], env=env, stdout=subprocess.DEVNULL,
                            stderr=errors, start_new_session=group)
    try:
        end = time.time() + scaled(60)
        while time.time() < end and proc.poll() is None and not (os.path.exists(up) and os.path.getsize(up)):
            time.sleep(0.05)
        if not os.path.exists(up):
            failures.append("%s: the dialog never opened" % name)
            return
        if group:
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
        expect_end(proc, scaled(LOADING_LIMIT_SECONDS), failures, name, "after the signal")
        dialog = int(open(up).read().strip() or 0)
        try:
            os.kill(dialog, 0)
            failures.append("%s: the dialog is still open" % name)
            os.kill(dialog, signal.SIGKILL)
        except ProcessLookupError:
            pass
        expect_no_sanitizer_report(errors, failures, name)
        left = left_behind(temporary)
        if left:
            failures.append("%s: files left behind: %s" % (name, ", ".join(os.path.basename(f) for f in left[:5])))
    finally:
        stop(proc)


def main(viewer, make_style, sample, make_env):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzsignal-")
    failures = []
    try:
        large = os.path.join(work, "LargeTexture.qzm")
        subprocess.run([make_style, large, str(SIDE)], check=True)
        folder = os.path.join(work, "env")
        copy = viewer_with_environment(viewer, folder, [make_env, str(ENVIRONMENT_NODES)])
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            run("%s at idle" % sig.name, [viewer, sample], sig, "", work, failures)
            run_while_loading("%s while a texture loads" % sig.name, [viewer, large], sig, "texture", work, failures)
            run_while_loading("%s while the environment is read" % sig.name,
                              [copy, os.path.join(work, "NoSuchStyle.qzm")], sig, "environment", work, failures,
                              path=folder)
            dialog_run("%s during the start-up dialog" % sig.name, viewer, sig, False, work, failures)
        dialog_run("SIGINT to the process group during the start-up dialog", viewer, signal.SIGINT, True, work,
                   failures)
        return finish(None, failures, "viewer_end_signal")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
