#!/usr/bin/env python3
"""Without OpenGL (the headless backend has none) the viewer shows its driver message,
exactly, says nothing else on standard error, and ends without running.

usage: viewer_no_gl_test.py VIEWER"""
import os
import subprocess
import sys
import tempfile

from viewer_harness import scaled

MESSAGE = "Failed to create OpenGL render device, please update your graphic card driver and try again"


def main(viewer):
    log = tempfile.NamedTemporaryFile(prefix="qzviewer-", suffix=".log", delete=False).name
    env = dict(os.environ, QZ_PLATFORM="headless", QZ_LOG_FILE=log)
    env.pop("QZ_LOG_LEVEL", None)
    run = subprocess.run([viewer], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         errors="replace", timeout=scaled(30))
    code = run.returncode
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    os.unlink(log)
    failures = []
    if code != 1:
        failures.append("exit status %d, expected 1" % code)
    shown = [line for line in text.splitlines() if "QzmViewer" in line and MESSAGE in line]
    if len(shown) != 1:
        failures.append("the message box was not shown once with its caption and text:\n" + text)
    # The driver message is all the user hears: the libraries' start-up chatter stays in the log.
    others = [line for line in run.stderr.splitlines() if MESSAGE not in line]
    if others:
        failures.append("standard error says more than the message:\n" + "\n".join(others[:10]))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("viewer without OpenGL: 1 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
