#!/usr/bin/env python3
"""Opening styles under a real display: the sample style named on the command line shows
the window "QZM Viewer" with the model in the middle and leaves nothing in the temporary
folder after it ends; a command line that names no file
brings up the "QZM Files" dialog (a scripted zenity), whose answer is opened (also one
longer than 260 characters), and whose cancel ends the viewer with a non-zero status; a bad
package ends it with a non-zero status and no window.

usage: viewer_style_test.py VIEWER SEND_CLOSE_REQUEST STYLE"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

from viewer_harness import (close, find_window, finish, kill_leftover, pixel, scaled, skip_without_display, wait_for,
                            xdotool)

TITLE = "^QZM Viewer$"








def visible_window():
    found = xdotool("search", "--onlyvisible", "--name", TITLE, check=False).splitlines()
    return found[0] if found else None


def is_model(rgb):
    # The sample's body is a light blue fabric on white.
    return rgb[2] > rgb[0] + 10 and min(rgb) < 245


def fake_zenity(folder, answer_path, exit_code):
    """A zenity that notes its arguments and answers the file dialog."""
    script = os.path.join(folder, "zenity")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n")
        f.write('printf "%%s\\n" "$@" > "%s"\n' % os.path.join(folder, "zenity-args"))
        if answer_path:
            f.write('printf "%%s\\n" "%s"\n' % answer_path)
        f.write("exit %d\n" % exit_code)
    os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
    return os.path.join(folder, "zenity-args")


def left_in_temp(work):
    """What the shared temporary folder holds: each viewer's folder and lock, and in its folder
    the combined mask images and what was unpacked; folders end in '/'."""
    shared = os.path.join(work, "qz-%d" % os.getuid())
    found = []
    for folder, dirs, names in os.walk(shared):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), shared))
        for name in dirs:
            found.append(os.path.relpath(os.path.join(folder, name), shared) + "/")
    return sorted(found)


def run_viewer(viewer, args, env):
    return subprocess.Popen([viewer, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)




def main(viewer, send_close, style):
    if skip_without_display():
        return 0
    work = tempfile.mkdtemp(prefix="qzstyle-")
    env = dict(os.environ, TMPDIR=work, PATH=work + os.pathsep + os.environ.get("PATH", ""))
    failures = []
    procs = []
    try:
        # The sample style named on the command line: no dialog, the model in the window.
        args_file = fake_zenity(work, None, 1)
        proc = run_viewer(viewer, [style], env)
        procs.append(proc)
        window = find_window(TITLE, proc)
        m = re.search(r"Geometry: (\d+)x(\d+)", xdotool("getwindowgeometry", window))
        w, h = int(m.group(1)), int(m.group(2))
        if not wait_for(lambda: is_model(pixel(window, w // 2, h // 2))):
            failures.append("sample: the centre pixel %s does not show the model" % (pixel(window, w // 2, h // 2),))
        if os.path.exists(args_file):
            failures.append("sample: a dialog was shown although the command line named the file")
        # The sample's fabric has a mask: its combined image is made in the viewer's own
        # folder, and goes at exit with it.
        made = left_in_temp(work)
        if not any(re.fullmatch(r"%d(-\d+)?/_SampleFabric\.bmp" % proc.pid, f) for f in made):
            failures.append("sample: no combined image of the fabric and its mask among %s" % made)
        close(proc, send_close, window, failures, "sample")
        # Left empty, the shared folder goes too.
        shared = os.path.join(work, "qz-%d" % os.getuid())
        if os.path.exists(shared):
            failures.append("sample: left in the temporary folder after exit: %s" % (left_in_temp(work) or [shared]))

        # A missing file: the dialog asks for "QZM Files" and what it answers is opened. The
        # path has a space, which the command line carries as two words.
        spaced = os.path.join(work, "my style.qzm")
        shutil.copyfile(style, spaced)
        args_file = fake_zenity(work, spaced, 0)
        proc = run_viewer(viewer, [os.path.join(work, "no such"), "file.qzm"], env)
        procs.append(proc)
        window = find_window(TITLE, proc)
        with open(args_file) as f:
            asked = f.read().splitlines()
        if "--file-selection" not in asked or not any("QZM Files" in a and "*.qzm" in a for a in asked):
            failures.append("missing file: the dialog was asked with %s" % asked)
        close(proc, send_close, window, failures, "dialog")

        # A confirmed path longer than the 260 characters of the desktop API the dialog was
        # written against comes back whole and is opened.
        deep = os.path.join(work, *(["d" * 60] * 5), "long style.qzm")
        os.makedirs(os.path.dirname(deep))
        shutil.copyfile(style, deep)
        fake_zenity(work, deep, 0)
        proc = run_viewer(viewer, [os.path.join(work, "absent.qzm")], env)
        procs.append(proc)
        if wait_for(lambda: visible_window() or proc.poll() is not None, 30) and visible_window():
            close(proc, send_close, visible_window(), failures, "long path")
        else:
            failures.append("long path: no window for the %d-character path" % len(deep))

        # The whole command line is the one path: its words joined by a space name the file.
        fake_zenity(work, None, 1)
        proc = run_viewer(viewer, spaced.split(" "), env)
        procs.append(proc)
        window = find_window(TITLE, proc)
        close(proc, send_close, window, failures, "joined words")

        # Cancelling the dialog, or a package that cannot be read: no window, a non-zero status.
        bad = os.path.join(work, "bad.qzm")
        with open(bad, "wb") as f:
            f.write(b"\x78\x9c not a package")
        for what, args in (("cancelled dialog", [os.path.join(work, "absent.qzm")]), ("bad package", [bad])):
            proc = run_viewer(viewer, args, env)
            procs.append(proc)
            try:
                _, err = proc.communicate(timeout=scaled(30))
            except subprocess.TimeoutExpired:
                failures.append("%s: the viewer did not end" % what)
                continue
            if proc.returncode == 0:
                failures.append("%s: exit status 0" % what)
            if "no style package was opened" not in err:
                failures.append("%s: no reason given on stderr: %r" % (what, err[-300:]))
            if visible_window():
                failures.append("%s: a window was shown" % what)
    finally:
        for p in procs:
            kill_leftover(p, failures)
        shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer style test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
