#!/usr/bin/env python3
"""How the viewer comes up with a style named on the command line: the package is read
while the environment loads and both are on screen; the render device gets one context, for
the window it draws in, and builds each shader program and its overlay once; the phase times
asked for with QZ_PHASE_TIMES are written once, in order; a viewer installed in a folder
whose name is not UTF-8 starts as any other; and a package that cannot be read
is reported as the reader words it, once, with a non-zero status and no window.

usage: viewer_start_test.py VIEWER SEND_CLOSE_REQUEST MAKE_NURBS_ENV STYLE"""
import collections
import os
import shutil
import subprocess
import sys
import tempfile

from viewer_harness import (client_size, close, copy_viewer, find_window, finish, pixel, scaled, skip_without_display,
                            wait_for, xdotool)

TITLE = "^QZM Viewer$"
# Every phase in the order the report writes them.
PHASES = ("start", "context", "device", "environment", "read", "inflate", "parse", "frame", "upload", "draw",
          "present")
# Phases that follow one another on one thread, and those of the package's own thread.
MAIN_CHAIN = ("start", "context", "device", "environment", "parse", "frame", "upload", "draw", "present")
READ_CHAIN = ("start", "read", "inflate", "parse")


def is_patch(rgb):
    # The environment's orange backdrop.
    r, g, b = rgb
    return r > b + 40 and g > b and not (r > 240 and g > 240 and b > 240)


def is_model(rgb):
    # The sample's light blue fabric.
    return rgb[2] > rgb[0] + 10


def read_phases(path, failures):
    if not os.path.exists(path):
        failures.append("no phase times were written")
        return {}
    lines = open(path).read().splitlines()
    if not lines or lines[0] != "qz-phase-times 1":
        failures.append("phase times start with %r" % (lines[:1],))
        return {}
    names = [line.split()[0] for line in lines[1:]]
    if tuple(names) != PHASES:
        failures.append("phases written: %s" % names)
    return {line.split()[0]: int(line.split()[1]) for line in lines[1:]}


def check_order(phases, chain, failures):
    for before, after in zip(chain, chain[1:]):
        if before in phases and after in phases and phases[before] > phases[after]:
            failures.append("phase %s ends after %s" % (before, after))


def check_start(viewer, send_close, make_env, style, work, failures):
    copy = copy_viewer(viewer, work)
    subprocess.run([make_env, os.path.join(work, "DefEnv.mvr")], check=True)
    log = os.path.join(work, "viewer.log")
    times = os.path.join(work, "phases.txt")
    env = dict(os.environ, QZ_LOG_LEVEL="7", QZ_LOG_FILE=log, QZ_PHASE_TIMES=times)
    proc = subprocess.Popen([copy, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = find_window(TITLE, proc)
        w, h = client_size(window)
        if not wait_for(lambda: is_model(pixel(window, w // 2, h // 2))):
            failures.append("the centre pixel %s does not show the model" % (pixel(window, w // 2, h // 2),))
        for x, y in ((10, h - 10), (w - 10, h - 10)):
            if not is_patch(pixel(window, x, y)):
                failures.append("pixel (%d, %d) is %s, not the environment" % (x, y, pixel(window, x, y)))
        # Frames after the first add nothing to the report.
        xdotool("windowsize", window, "700", "600")
        wait_for(lambda: is_model(pixel(window, 350, 300)))
        close(proc, send_close, window, failures)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            failures.append("the viewer was still running")
    phases = read_phases(times, failures)
    check_order(phases, MAIN_CHAIN, failures)
    check_order(phases, READ_CHAIN, failures)
    # Read on a thread of its own, the package is ready long before the environment is.
    if phases and phases.get("inflate", 0) > phases.get("environment", 0):
        failures.append("the package was inflated only after the environment had loaded")

    text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    contexts = text.count("device GL context made")
    if contexts != 1:
        failures.append("the render device made %d GL contexts, not one" % contexts)
    overlays = text.count("overlay canvas built")
    if overlays != 1:
        failures.append("the overlay was built %d times, not once" % overlays)
    built = collections.Counter(line.split("shader program built: ", 1)[1].strip()
                                for line in text.splitlines() if "shader program built: " in line)
    if not built:
        failures.append("no shader program was built")
    for name, count in built.items():
        if count != 1:
            failures.append("the shader program %s was built %d times" % (name, count))


def check_opens_as_named(viewer, send_close, style, work, failures):
    """A name that is not UTF-8 (Latin-1, as archives from other systems give) reaches the
    file's open unchanged, and padding after the compressed stream is no part of it."""
    with open(style, "rb") as f:
        whole = f.read()
    latin1 = os.path.join(os.fsencode(work), b"caf\xe9.qzm")
    with open(latin1, "wb") as f:
        f.write(whole)
    padded = os.path.join(os.fsencode(work), b"padded.qzm")
    with open(padded, "wb") as f:
        f.write(whole + bytes(16))
    for path in (latin1, padded):
        proc = subprocess.Popen([os.fsencode(viewer), path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            try:
                window = find_window(TITLE, proc, seconds=30)
            except RuntimeError as error:
                failures.append("%r did not open: %s" % (path, error))
                continue
            w, h = client_size(window)
            if not wait_for(lambda: is_model(pixel(window, w // 2, h // 2))):
                failures.append("%r: the centre pixel %s does not show the model" % (path, pixel(window, w // 2, h // 2)))
            close(proc, send_close, window, failures)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def check_installed_as_named(viewer, send_close, make_env, style, work, failures):
    """A viewer installed in a folder whose name is not UTF-8 finds its environment and
    resources there and opens the style named, not the file dialog."""
    folder = os.path.join(os.fsencode(work), b"vi\xe9wer")
    os.mkdir(folder)
    copy = copy_viewer(viewer, os.fsdecode(folder))
    subprocess.run([make_env, os.path.join(os.fsdecode(folder), "DefEnv.mvr")], check=True)
    errors = open(os.path.join(work, "installed.err"), "w+", errors="replace")
    proc = subprocess.Popen([copy, style], stdout=subprocess.DEVNULL, stderr=errors)
    try:
        try:
            window = find_window(TITLE, proc, seconds=30)
        except RuntimeError as error:
            window = None
            failures.append("installed in %r: no window: %s" % (folder, error))
        if window is not None:
            w, h = client_size(window)
            if not wait_for(lambda: is_model(pixel(window, w // 2, h // 2))):
                failures.append("installed in %r: the centre pixel %s does not show the model"
                                % (folder, pixel(window, w // 2, h // 2)))
            if not is_patch(pixel(window, 10, h - 10)):
                failures.append("installed in %r: pixel (10, %d) is %s, not the environment"
                                % (folder, h - 10, pixel(window, 10, h - 10)))
            close(proc, send_close, window, failures)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        errors.seek(0)
        refused = [line for line in errors.read().splitlines() if "environment scene" in line]
        errors.close()
    if refused:
        failures.append("installed in %r: %s" % (folder, refused[0]))


def check_broken(viewer, style, work, failures):
    garbage = os.path.join(work, "garbage.qzm")
    with open(garbage, "wb") as f:
        f.write(b"\x78\x9c this is no zlib stream")
    empty = os.path.join(work, "empty.qzm")
    open(empty, "wb").close()
    cut = os.path.join(work, "cut.qzm")
    with open(style, "rb") as f:
        whole = f.read()
    with open(cut, "wb") as f:
        f.write(whole[:len(whole) // 2])
    # Each: the package, the reason on standard error, the inflater's log lines.
    cases = ((garbage, "it does not unpack as a style package", 1),
             (cut, "it does not unpack as a style package", 1),
             (empty, "the file is empty", 0))
    for path, reason, unzip_lines in cases:
        log = path + ".log"
        env = dict(os.environ, QZ_LOG_LEVEL="3", QZ_LOG_FILE=log)
        proc = subprocess.Popen([viewer, path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        try:
            _, err = proc.communicate(timeout=scaled(60))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            failures.append("%s: the viewer did not end" % path)
            continue
        name = os.path.basename(path)
        if proc.returncode != 1:
            failures.append("%s: exit status %d" % (name, proc.returncode))
        line = "qzmviewer: cannot open '%s': %s" % (path, reason)
        if err.splitlines().count(line) != 1:
            failures.append("%s: stderr does not say %r once: %r" % (name, line, err[-300:]))
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        said = [l for l in text.splitlines() if "CUnZip" in l]
        if len(said) != unzip_lines:
            failures.append("%s: the inflater's failure was logged %d times: %s" % (name, len(said), said))
        lines = text.splitlines()
        last = [i for i, l in enumerate(lines) if "no style package was opened" in l]
        if said and last and lines.index(said[0]) > last[0]:
            failures.append("%s: the inflater's failure was logged after the end of the start" % name)


def main(viewer, send_close, make_env, style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzstart-")
    failures = []
    try:
        check_start(viewer, send_close, make_env, style, work, failures)
        check_opens_as_named(viewer, send_close, style, work, failures)
        check_installed_as_named(viewer, send_close, make_env, style, work, failures)
        check_broken(viewer, style, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer start test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
