#!/usr/bin/env python3
"""Opens a package of many one-pixel textures in the viewer again and again and counts the runs
that end cleanly: the viewer shows its window, decodes every texture on its worker threads,
draws its first frame, and then ends with status 0 on a close request. Any other end (a
signal, another status, a hang, or a sanitizer's report on standard error) is counted and
told. Run by hand under an X server (DISPLAY); it needs xdotool.

usage: open_many_textures.py [--runs N] [--textures N] [--formats LIST] [--build DIR] [--viewer FILE] [--keep]
  --build: the build folder holding resources/qzmviewer, tests/SendCloseRequest and
           tests/MakeManyTextureStyle (default: build/ beside this script's folder).
  --viewer: another viewer, for example one built with -fsanitize=thread; a race it reports
           counts as a failed run (TSAN_OPTIONS defaults to this folder's tsan.supp)."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TITLE = "^QZM Viewer$"
SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def find_window(proc, seconds):
    end = time.time() + seconds
    while time.time() < end and proc.poll() is None:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                               capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.05)
    return None


def wait_for_file(path, proc, seconds):
    end = time.time() + seconds
    while time.time() < end and proc.poll() is None:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.05)
    return os.path.exists(path) and os.path.getsize(path) > 0


def one_run(viewer, send_close, style, work, seconds):
    """None for a clean run, else what went wrong."""
    phases = os.path.join(work, "phases.txt")
    errors_path = os.path.join(work, "stderr.txt")
    for path in (phases, errors_path):
        if os.path.exists(path):
            os.remove(path)
    env = dict(os.environ, TMPDIR=work, QZ_PHASE_TIMES=phases)
    env.setdefault("TSAN_OPTIONS", "suppressions=%s" % os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                                                   "tsan.supp"))
    with open(errors_path, "w+") as errors:
        started = time.time()
        proc = subprocess.Popen([viewer, style], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        try:
            window = find_window(proc, seconds)
            # The report is written when the first frame, after every texture, is shown.
            drawn = window is not None and wait_for_file(phases, proc, seconds - (time.time() - started))
            if proc.poll() is None and window is not None:
                subprocess.run([send_close, window], capture_output=True)
            try:
                code = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                return "still running 30 s after the close request"
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        errors.seek(0)
        said = errors.read()
    for mark in SANITIZER_MARKS:
        if mark in said:
            at = said.index(mark)
            return "sanitizer report: " + said[at:at + 2000]
    if code < 0:
        return "ended by signal %s" % signal.Signals(-code).name
    if code != 0:
        return "exit status %d" % code
    if window is None:
        return "ended with status 0 before its window showed"
    if not drawn:
        return "ended before its first frame"
    return None


def main():
    root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--textures", type=int, default=20000)
    parser.add_argument("--formats", default="")
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--viewer", default="")
    parser.add_argument("--seconds", type=float, default=120.0, help="longest wait for the first frame")
    parser.add_argument("--keep", action="store_true", help="stop at the first failure and keep its files")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: start an X server first", file=sys.stderr)
        return 2
    viewer = args.viewer or os.path.join(args.build, "resources", "qzmviewer")
    send_close = os.path.join(args.build, "tests", "SendCloseRequest")
    make_style = os.path.join(args.build, "tests", "MakeManyTextureStyle")
    work = tempfile.mkdtemp(prefix="qzmany-")
    try:
        style = os.path.join(work, "ManyTextures.qzm")
        command = [make_style, style, str(args.textures)] + ([args.formats] if args.formats else [])
        subprocess.run(command, check=True)
        clean = 0
        failures = []
        begun = time.time()
        for run in range(1, args.runs + 1):
            run_work = os.path.join(work, "run")
            os.makedirs(run_work, exist_ok=True)
            failure = one_run(viewer, send_close, style, run_work, args.seconds)
            if failure is None:
                clean += 1
                shutil.rmtree(run_work, ignore_errors=True)
            else:
                failures.append((run, failure))
                print("run %d: %s" % (run, failure), flush=True)
                if args.keep:
                    print("kept in %s" % run_work)
                    break
                shutil.rmtree(run_work, ignore_errors=True)
        runs = clean + len(failures)
        print("%d of %d runs clean (%d textures, %.0f s)" % (clean, runs, args.textures, time.time() - begun))
        print("%d passed, %d failed" % (clean, len(failures)))
        return 0 if not failures else 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
