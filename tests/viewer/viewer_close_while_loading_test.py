#!/usr/bin/env python3
"""A close request while the viewer loads is answered while it loads and ends it with status 0,
in each loading phase, within a second on an idle machine of four cores in the normal build
(the limit is scaled to slower builds and machines; scripts/close_latency.py holds it to the
second):
- the environment: a generated "DefEnv.mvr" of many nodes takes seconds to read; the main
  window exists (not shown yet) and the close request is sent to it while the scene is read.
  The style named does not exist (and a scripted zenity cancels the dialog that asks for
  another), so a viewer that reads the whole environment first ends with status 2 instead;
- a texture: a style with a large texture opens, the window shows, the texture then decodes,
  and the close button is answered while it does;
- a NURBS patch: the environment's one patch of 2040 x 2040 points is tessellated at one step
  per span (2038 x 2038 samples, within the vertex budget) while the scene is read; the close
  request comes as in the environment phase;
- the first frame's uploads: a style of 40,000 one-pixel textures, each on its own section;
  once the first frame is shown (the phase report is written) the frames that upload the
  sections' buffers and textures run, and the close button is answered while they do.

usage: viewer_close_while_loading_test.py VIEWER SEND_CLOSE_REQUEST MAKE_LARGE_TEXTURE_STYLE
       MAKE_LARGE_ENV MAKE_MANY_TEXTURE_STYLE MAKE_NURBS_ENV"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from viewer_harness import (answer_seconds, finish, logged_close, reported_phases, scaled, skip_without_display, stop,
                            viewer_with_environment, wait_until_no_window, window_while_running)

# 8192 x 8192: seconds of decoding and colour conversion, well inside the pixel budget.
SIDE = 8192
# About a second of reading on an idle machine; 52 bytes and under a microsecond a node.
ENVIRONMENT_NODES = 1500000
# 2040 x 2040 control points at one step per span.
NURBS_ENV_ARGS = ["2040", "1"]
MANY_TEXTURES = 40000
LIMIT_SECONDS = 1.0


def close_and_wait(proc, send_close, window, failures, phase):
    subprocess.run([send_close, window], check=True)
    sent = time.time()
    limit = scaled(LIMIT_SECONDS)
    try:
        code = proc.wait(timeout=limit)
        if code != 0:
            failures.append("%s: exit status %d after a close request" % (phase, code))
    except subprocess.TimeoutExpired:
        failures.append("%s: still running %.1f s after the close request" % (phase, limit))
        try:
            proc.wait(timeout=scaled(120))
            failures.append("%s: it ended %.1f s after the close request" % (phase, time.time() - sent))
        except subprocess.TimeoutExpired:
            pass


def environment_phase(viewer, send_close, make_env, work, failures, phase="environment"):
    """make_env: the generator and its arguments after the output file."""
    folder = os.path.join(work, phase)
    copy = viewer_with_environment(viewer, folder, make_env)
    log = os.path.join(work, phase + ".log")
    env = dict(os.environ, TMPDIR=work, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log,
               PATH=folder + os.pathsep + os.environ.get("PATH", ""))
    wait_until_no_window()
    proc = subprocess.Popen([copy, os.path.join(work, "NoSuchStyle.qzm")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The main window is made just before the environment is read.
        window = window_while_running(proc, seconds=30)
        if window is None:
            failures.append("%s: no main window was made" % phase)
            return
        before = len(failures)
        close_and_wait(proc, send_close, window, failures, phase)
        if len(failures) == before and not logged_close(log):
            failures.append("%s: the close request was not answered while loading; make it larger" % phase)
    finally:
        stop(proc)


def texture_phase(viewer, send_close, make_style, work, failures):
    style = os.path.join(work, "LargeTexture.qzm")
    subprocess.run([make_style, style, str(SIDE)], check=True)
    log = os.path.join(work, "texture.log")
    env = dict(os.environ, TMPDIR=work, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
    wait_until_no_window()
    proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = window_while_running(proc, visible_only=True, seconds=30)
        if window is None:
            failures.append("texture: the window did not show")
            return
        before = len(failures)
        close_and_wait(proc, send_close, window, failures, "texture")
        if len(failures) == before and not logged_close(log):
            failures.append("texture: the close request did not come while the texture loaded; make it larger")
    finally:
        stop(proc)


def first_frame_phase(viewer, send_close, make_many, work, failures):
    style = os.path.join(work, "ManyTextures.qzm")
    subprocess.run([make_many, style, str(MANY_TEXTURES)], check=True)

    def start(name):
        phases = os.path.join(work, name + "-phases.txt")
        log = os.path.join(work, name + ".log")
        env = dict(os.environ, TMPDIR=work, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log, QZ_PHASE_TIMES=phases)
        wait_until_no_window()
        proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = window_while_running(proc, visible_only=True, seconds=90)
        return proc, window, time.monotonic(), phases, log

    # A first run learns when the uploads run after the window shows: from the start of the
    # first frame's drawing (after the decodes) to its last buffer upload.
    proc, window, shown, phases, _ = start("upload-timing")
    try:
        marks = reported_phases(proc, phases)
    finally:
        stop(proc)
    if window is None or "frame" not in marks or "upload" not in marks:
        failures.append("upload: the first frame of the many-texture style was not shown, or uploaded nothing")
        return
    span = marks["upload"] - marks["frame"]
    if span < LIMIT_SECONDS / 2:
        failures.append("upload: the uploads took %.1f s, too short to tell; make them more" % span)
        return
    # Early in them: a later start still takes the request in the decodes, which answer it too.
    wait = max(0.0, marks["frame"] - shown + span / 10)

    # The second run is sent its close request there.
    proc, window, _, _, log = start("upload")
    try:
        if window is None:
            failures.append("upload: the window did not show")
            return
        time.sleep(wait)
        subprocess.run([send_close, window], check=True)
        answered = answer_seconds(proc, log, time.time(), 30)
        if not logged_close(log):
            failures.append("upload: the close request was not answered while the uploads ran")
        elif answered > scaled(LIMIT_SECONDS):
            failures.append("upload: the close request was answered %.1f s after it was sent" % answered)
        try:
            code = proc.wait(timeout=scaled(30))
            if code != 0:
                failures.append("upload: exit status %d after a close request" % code)
        except subprocess.TimeoutExpired:
            failures.append("upload: still running 30 s after the close request")
    finally:
        stop(proc)


def main(viewer, send_close, make_style, make_env, make_many, make_nurbs_env):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzclose-")
    failures = []
    try:
        environment_phase(viewer, send_close, [make_env, str(ENVIRONMENT_NODES)], work, failures)
        texture_phase(viewer, send_close, make_style, work, failures)
        environment_phase(viewer, send_close, [make_nurbs_env] + NURBS_ENV_ARGS, work, failures, "nurbs")
        first_frame_phase(viewer, send_close, make_many, work, failures)
        return finish(None, failures, "viewer_close_while_loading")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:7]))
