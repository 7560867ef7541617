#!/usr/bin/env python3
"""Another X client destroys or resizes the viewer's main window while the viewer loads, at
several moments of each loading phase:
- the environment: a generated "DefEnv.mvr" of many nodes takes seconds to read while the
  main window exists, hidden; the style named does not exist (a scripted zenity cancels the
  dialog that asks for another), so only a run that is ended while it loads ends with 0;
- a texture: a style with a large texture opens, the window shows, the texture decodes.
A destroy ends the viewer at once with status 0 and leaves no unpacked file; a resize changes
nothing until the load is done, and a close request after it still ends the viewer. Neither
may run window work in the middle of the load: under the sanitizer build that was a use of
freed nodes, so standard error must carry no sanitizer report.

usage: viewer_outside_client_while_loading_test.py VIEWER SEND_CLOSE_REQUEST
       MAKE_LARGE_TEXTURE_STYLE MAKE_LARGE_ENV"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import (destroy_window, expect_end, expect_no_sanitizer_report, finish, left_behind, logged_close,
                            resize_window, scaled, skip_without_display, stop, viewer_with_environment,
                            wait_until_no_window, window_while_running)

# 12288 x 12288: a decode long enough on a fast idle machine for the last moment and the close
# after a resize to fall inside it.
SIDE = 12288
# About 2.5 s of reading on an idle machine (1.4 GB), so the last moment and the close after a
# resize still fall inside the load.
ENVIRONMENT_NODES = 3000000
# Seconds after the window is found; each run gets one moment.
ENVIRONMENT_MOMENTS = (0.0, 0.5, 1.0)
TEXTURE_MOMENTS = (0.0, 0.3)
LIMIT_SECONDS = 2.0


def act(action, window, send_close):
    """Does the action to the window; answers whether the viewer must still be asked to close."""
    if action == "destroy":
        destroy_window(window)
        return False
    resize_window(window, 640, 360)
    time.sleep(0.3)
    subprocess.run([send_close, window], check=True)
    return True


def run(what, args, env, visible, moment, action, send_close, temporary, log, failures):
    name = "%s, %s at %.1f s" % (what, action, moment)
    errors = tempfile.TemporaryFile(mode="w+", errors="replace")
    wait_until_no_window()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        window = window_while_running(proc, visible)
        if window is None:
            failures.append("%s: no main window was found" % name)
            return
        time.sleep(moment)
        act(action, window, send_close)
        expect_end(proc, scaled(LIMIT_SECONDS), failures, name, "later")
        expect_no_sanitizer_report(errors, failures, name)
        if proc.returncode == 0 and not logged_close(log):
            failures.append("%s: the load was over first; make it larger" % name)
        left = left_behind(temporary)
        if left:
            failures.append("%s: left behind: %s" % (name, ", ".join(left[:5])))
    finally:
        stop(proc)
        if os.path.exists(log):
            os.remove(log)


def environment_runs(viewer, send_close, make_env, work, failures):
    folder = os.path.join(work, "env")
    copy = viewer_with_environment(viewer, folder, [make_env, str(ENVIRONMENT_NODES)])
    temporary = os.path.join(work, "env-tmp")
    os.mkdir(temporary)
    log = os.path.join(work, "env.log")
    env = dict(os.environ, TMPDIR=temporary, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log,
               PATH=folder + os.pathsep + os.environ.get("PATH", ""))
    args = [copy, os.path.join(work, "NoSuchStyle.qzm")]
    for action in ("destroy", "resize"):
        for moment in ENVIRONMENT_MOMENTS:
            run("environment", args, env, False, moment, action, send_close, temporary, log, failures)


def texture_runs(viewer, send_close, make_style, work, failures):
    style = os.path.join(work, "LargeTexture.qzm")
    subprocess.run([make_style, style, str(SIDE)], check=True)
    temporary = os.path.join(work, "texture-tmp")
    os.mkdir(temporary)
    log = os.path.join(work, "texture.log")
    env = dict(os.environ, TMPDIR=temporary, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
    for action in ("destroy", "resize"):
        for moment in TEXTURE_MOMENTS:
            run("texture", [viewer, style], env, True, moment, action, send_close, temporary, log, failures)


def main(viewer, send_close, make_style, make_env):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzoutside-")
    failures = []
    try:
        environment_runs(viewer, send_close, make_env, work, failures)
        texture_runs(viewer, send_close, make_style, work, failures)
        return finish(None, failures, "viewer_outside_client_while_loading")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
