#!/usr/bin/env python3
"""Without a usable "DefEnv.mvr" beside the viewer (missing, a folder, a FIFO) the viewer
says on standard error which file it cannot use and why, asks for a scene in the untitled,
unfiltered open dialog (a scripted zenity that cancels) and ends with a non-zero status; a
FIFO is never opened, so nothing waits for a writer.

usage: viewer_default_scene_test.py VIEWER STYLE"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

from viewer_harness import copy_viewer, finish, scaled, skip_without_display


def fake_zenity(folder):
    """A zenity that notes the arguments of each call and cancels."""
    script = os.path.join(folder, "zenity")
    calls = os.path.join(folder, "zenity-calls")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n")
        f.write('printf "%%s\\n" "$@" "--" >> "%s"\n' % calls)
        f.write("exit 1\n")
    os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
    return calls


def read_calls(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        text = f.read()
    return [call.strip("\n").split("\n") for call in text.split("--\n") if call.strip("\n")]


def main(viewer, style):
    if skip_without_display():
        return 0
    failures = []
    for what, make, reason in (
            ("missing", lambda path: None, "No such file or directory"),
            ("folder", os.mkdir, "not a regular file"),
            ("FIFO", os.mkfifo, "not a regular file")):
        work = tempfile.mkdtemp(prefix="qzdefenv-")
        try:
            bin_dir = os.path.join(work, "bin")
            os.mkdir(bin_dir)
            copy = copy_viewer(viewer, bin_dir)
            scene = os.path.join(bin_dir, "DefEnv.mvr")
            make(scene)
            calls_file = fake_zenity(work)
            env = dict(os.environ, TMPDIR=work, PATH=work + os.pathsep + os.environ.get("PATH", ""))
            env.pop("QZ_LOG_LEVEL", None)
            proc = subprocess.Popen([copy, style], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            try:
                _, err = proc.communicate(timeout=scaled(30))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                failures.append("%s: the viewer did not end" % what)
                continue
            expected = 'qzmviewer: cannot use the environment scene "%s": %s' % (scene, reason)
            told = [line for line in err.splitlines() if line == expected]
            if len(told) != 1:
                failures.append("%s: standard error does not say %r once:\n%s" % (what, expected, err))
            if proc.returncode == 0:
                failures.append("%s: exit status 0 without a scene" % what)
            calls = read_calls(calls_file)
            if not calls or "--file-selection" not in calls[0]:
                failures.append("%s: no scene dialog was asked: %s" % (what, calls))
            elif any(a.startswith(("--title", "--file-filter")) for a in calls[0]):
                failures.append("%s: the scene dialog has a title or a filter: %s" % (what, calls[0]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer default scene test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
