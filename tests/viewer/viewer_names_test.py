#!/usr/bin/env python3
"""Names inside a style package lead nowhere else: packages whose table and texture names
are an endless device, standard input, a FIFO, an absolute path or a path up and out of
the working folder open without blocking, and the viewer opens none of those files
(watched with strace). A package that does not open ends the viewer with status 1 and one
line on standard error that names the file and the reason.

usage: viewer_names_test.py VIEWER SEND_CLOSE_REQUEST MAKE_NAMED_STYLE"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from viewer_harness import close, finish, kill_leftover, scaled, skip_without_display

TITLE = "^QZM Viewer$"
OPEN_CALL = re.compile(r'\b(?:open|openat)\((?:[A-Z_]+, )?"([^"]*)"')


def bmp(path, width, height):
    rows = b"".join(b"\x20\x40\xc0\xff" * width for _ in range(height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


def opened_paths(trace):
    with open(trace) as f:
        return [m.group(1) for m in (OPEN_CALL.search(line) for line in f) if m]


def main(viewer, send_close, make_style):
    if skip_without_display():
        return 0
    if not shutil.which("strace"):
        print("FAIL: strace is missing (scripts/deps.txt lists it)")
        return 1
    work = tempfile.mkdtemp(prefix="qznames-")
    env = dict(os.environ, TMPDIR=work)
    # LeakSanitizer cannot run under ptrace; the sanitizer build's leak checks are elsewhere.
    traced_env = dict(env, ASAN_OPTIONS=(env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
    # The viewer runs two folders down, so "../../secret" names files of the work folder.
    cwd = os.path.join(work, "a", "b")
    os.makedirs(cwd)
    with open(os.path.join(work, "secret.mat"), "w") as f:
        f.write("mat\nversion 1\n1\nmatdef Secret\n")
    bmp(os.path.join(work, "secret.bmp"), 2, 2)
    fifo = os.path.join(work, "pipe")
    os.mkfifo(fifo)
    secret_mat = os.path.join(work, "secret.mat")
    secret_bmp = os.path.join(work, "secret.bmp")
    cases = [
        ("an endless device", "/dev/zero", "/dev/stdin", "/dev/zero"),
        ("a FIFO", fifo, fifo, fifo),
        ("absolute paths", secret_mat, secret_mat, secret_bmp),
        ("paths up and out", "../../secret", "../../secret.mat", "../../secret.bmp"),
        ("Windows paths", "C:\\Users\\x\\secret.mat", "..\\..\\secret", "C:\\x\\..\\..\\secret.bmp"),
    ]
    forbidden = {"/dev/zero", "/dev/stdin", fifo}
    failures = []
    proc = None
    try:
        for what, table, section_table, texture in cases:
            package = os.path.join(work, "named.qzm")
            subprocess.run([make_style, package, table, section_table, texture], check=True)
            trace = os.path.join(work, "trace.txt")
            proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace, viewer, package],
                                    cwd=cwd, env=traced_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", TITLE],
                                   capture_output=True, text=True, timeout=scaled(60)).stdout.split()
            if not found:
                failures.append("%s: no window" % what)
                proc.kill()
                continue
            close(proc, send_close, found[0], failures, what)
            proc.stderr.close()
            for path in opened_paths(trace):
                if path in forbidden or "secret" in path:
                    failures.append("%s: the viewer opened %s" % (what, path))
            proc = None

        # Failures are told.
        package = os.path.join(work, "named.qzm")
        with open(package, "rb") as f:
            stream = zlib.decompress(f.read())
        cut = os.path.join(work, "cut.qzm")
        with open(cut, "wb") as f:
            f.write(zlib.compress(stream[:140]))
        other = os.path.join(work, "other.qzm")
        with open(other, "wb") as f:
            f.write(zlib.compress(b"not a style package at all"))
        folder = os.path.join(work, "folder.qzm")
        os.mkdir(folder)
        for path, reason in ((cut, "the file ends inside a mesh record"), (other, "it is not a style package"),
                             (folder, "it is a folder")):
            proc = subprocess.Popen([viewer, path], cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
            _, err = proc.communicate(timeout=scaled(60))
            line = "qzmviewer: cannot open '%s': %s" % (path, reason)
            if proc.returncode != 1:
                failures.append("%s: exit status %d" % (path, proc.returncode))
            if line not in err.splitlines():
                failures.append("%s: stderr lacks %r: %r" % (path, line, err[-300:]))
            proc = None
    except subprocess.TimeoutExpired:
        failures.append("the viewer blocked before showing its window")
    finally:
        kill_leftover(proc, failures)
        shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer names test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
