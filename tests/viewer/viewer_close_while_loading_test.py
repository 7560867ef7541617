#!/usr/bin/env python3
"""A close request while the viewer loads ends it within a second, with status 0, in each
loading phase:
- the environment: a generated "DefEnv.mvr" of many nodes takes seconds to read; the main
  window exists (not shown yet) and the close request is sent to it while the scene is read.
  The style named does not exist (and a scripted zenity cancels the dialog that asks for
  another), so a viewer that reads the whole environment first ends with status 2 instead;
- a texture: a style with a large texture opens, the window shows, the texture then decodes,
  and the close button is answered while it does.

usage: viewer_close_while_loading_test.py VIEWER SEND_CLOSE_REQUEST MAKE_LARGE_TEXTURE_STYLE
       MAKE_LARGE_ENV"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from viewer_harness import copy_viewer, finish, hold_display, xdotool

TITLE = "^QZM Viewer$"
# 8192 x 8192: seconds of decoding and colour conversion, well inside the pixel budget.
SIDE = 8192
# Read in a few seconds; 52 bytes and a few microseconds a node.
ENVIRONMENT_NODES = 600000
LIMIT_SECONDS = 1.0
CLOSED_WHILE_LOADING = "closed while loading"


def find(visible_only, proc, seconds=30):
    args = ["search", "--onlyvisible", "--name", TITLE] if visible_only else ["search", "--name", TITLE]
    end = time.time() + seconds
    while time.time() < end and proc.poll() is None:
        found = xdotool(*args, check=False).splitlines()
        if found:
            return found[0]
        time.sleep(0.02)
    return None


def close_and_wait(proc, send_close, window, failures, phase):
    subprocess.run([send_close, window], check=True)
    sent = time.time()
    try:
        code = proc.wait(timeout=LIMIT_SECONDS)
        if code != 0:
            failures.append("%s: exit status %d after a close request" % (phase, code))
    except subprocess.TimeoutExpired:
        failures.append("%s: still running %.1f s after the close request" % (phase, LIMIT_SECONDS))
        try:
            proc.wait(timeout=120)
            failures.append("%s: it ended %.1f s after the close request" % (phase, time.time() - sent))
        except subprocess.TimeoutExpired:
            pass


def logged_close(log):
    text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    return CLOSED_WHILE_LOADING in text


def environment_phase(viewer, send_close, make_env, work, failures):
    folder = os.path.join(work, "env")
    os.mkdir(folder)
    copy = copy_viewer(viewer, folder)
    subprocess.run([make_env, os.path.join(folder, "DefEnv.mvr"), str(ENVIRONMENT_NODES)], check=True)
    zenity = os.path.join(folder, "zenity")
    with open(zenity, "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(zenity, os.stat(zenity).st_mode | stat.S_IXUSR)
    log = os.path.join(work, "env.log")
    env = dict(os.environ, TMPDIR=work, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log,
               PATH=folder + os.pathsep + os.environ.get("PATH", ""))
    proc = subprocess.Popen([copy, os.path.join(work, "NoSuchStyle.qzm")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The main window is made just before the environment is read.
        window = find(False, proc)
        if window is None:
            failures.append("environment: no main window was made")
            return
        close_and_wait(proc, send_close, window, failures, "environment")
        if not failures and not logged_close(log):
            failures.append("environment: the close request was not answered while loading; make it larger")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def texture_phase(viewer, send_close, make_style, work, failures):
    style = os.path.join(work, "LargeTexture.qzm")
    subprocess.run([make_style, style, str(SIDE)], check=True)
    log = os.path.join(work, "texture.log")
    env = dict(os.environ, TMPDIR=work, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
    proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = find(True, proc)
        if window is None:
            failures.append("texture: the window did not show")
            return
        close_and_wait(proc, send_close, window, failures, "texture")
        if not failures and not logged_close(log):
            failures.append("texture: the close request did not come while the texture loaded; make it larger")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main(viewer, send_close, make_style, make_env):
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return 0
    hold_display()
    work = tempfile.mkdtemp(prefix="qzclose-")
    failures = []
    try:
        environment_phase(viewer, send_close, make_env, work, failures)
        texture_phase(viewer, send_close, make_style, work, failures)
        return finish(None, failures, "viewer_close_while_loading")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
