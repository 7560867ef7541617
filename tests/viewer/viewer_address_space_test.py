#!/usr/bin/env python3
"""Under a 6 GB address-space limit (prlimit --as), a package of a few hundred bytes whose 32
sections announce 4M vertices each, with marks and values (4.6 GB of address space), is
refused as a package that does not unpack is: one line giving the reason, then the log line
and the non-zero exit status of any refused package, with the GL driver and its threads loaded; four
such sections (600 MB) open and show a frame. Under 500 MB, less than the GL driver and the
viewer's threads take on any machine, the viewer says so in one line and ends with status 1.

usage: viewer_address_space_test.py VIEWER SEND_CLOSE_REQUEST MAKE_MEMORY_STYLE"""
import os
import shutil
import subprocess
import sys
import tempfile

from viewer_harness import cancelling_zenity, close, find_window, finish, scaled, skip_without_display, wait_for

TITLE = "^QZM Viewer$"
LIMIT = "6000000000"
TOO_SMALL = "500000000"
ENTRIES = str(4 << 20)


def start(viewer, package, env, work, limit=LIMIT):
    errors = open(os.path.join(work, "stderr-%s-%s.txt" % (os.path.basename(package), limit)), "w+")
    proc = subprocess.Popen(["prlimit", "--as=" + limit, "--", viewer, package], env=env,
                            stdout=subprocess.DEVNULL, stderr=errors)
    return proc, errors


def said(errors):
    errors.seek(0)
    return errors.read().splitlines()


def refused(viewer, package, env, work, failures, limit=LIMIT):
    """Gives the exit status and the lines on standard error, or None when it did not end."""
    proc, errors = start(viewer, package, env, work, limit)
    try:
        code = proc.wait(timeout=scaled(60))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        failures.append("%s: the viewer did not end" % os.path.basename(package))
        return None
    return code, said(errors)


def opens(viewer, send_close, package, env, work, failures):
    times = os.path.join(work, "phases.txt")
    proc, errors = start(viewer, package, dict(env, QZ_PHASE_TIMES=times), work)
    try:
        window = find_window(TITLE, proc, errors, seconds=60)
        if not wait_for(lambda: os.path.exists(times) and "present" in open(times).read(), 60):
            failures.append("few sections: no first frame")
        close(proc, send_close, window, failures, "few sections")
    except RuntimeError as e:
        failures.append("few sections: " + " ".join(str(e).split())[:300])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            failures.append("few sections: the viewer was still running")
    lines = said(errors)
    if lines:
        failures.append("few sections: standard error %r" % lines[:4])


def main(viewer, send_close, maker):
    if skip_without_display():
        return 0
    failures = []
    work = tempfile.mkdtemp(prefix="qzaddress-")
    # A zenity that answers at once, should the viewer ask anything.
    cancelling_zenity(work)
    env = dict(os.environ, TMPDIR=work, PATH=work + os.pathsep + os.environ.get("PATH", ""))
    try:
        many = os.path.join(work, "many.qzm")
        few = os.path.join(work, "few.qzm")
        for path, count in ((many, "32"), (few, "4")):
            subprocess.run([maker, "sections", path, count, ENTRIES], check=True, stdout=subprocess.DEVNULL)
        if os.path.getsize(many) > 1024:
            failures.append("the package has %d bytes, more than a few hundred" % os.path.getsize(many))
        broken = os.path.join(work, "broken.qzm")
        with open(broken, "wb") as f:
            f.write(b"\x78\x9c not a package")
        expected = refused(viewer, broken, env, work, failures)
        got = refused(viewer, many, env, work, failures)
        if expected and got:
            code, lines = got
            if code <= 0 or code != expected[0]:
                failures.append("many sections: exit status %d, not %d" % (code, expected[0]))
            # Besides the reason, only the log line with which any refused package ends.
            reasons = [line for line in lines if not line.startswith("qz[")]
            if (len(reasons) != 1 or "there is not enough memory to read it" not in reasons[0]
                    or len(lines) != 2 or lines[-1] != expected[1][-1]):
                failures.append("many sections: standard error %r" % lines[:4])
            else:
                print("refused: %s (exit status %d)" % (lines[0], code))
        opens(viewer, send_close, few, env, work, failures)
        small = refused(viewer, few, env, work, failures, TOO_SMALL)
        if small:
            code, lines = small
            if code != 1 or len(lines) != 1 or "address space allowed" not in lines[0]:
                failures.append("under %s bytes: exit status %d, standard error %r" % (TOO_SMALL, code, lines[:4]))
            else:
                print("too small: %s" % lines[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish(None, failures, "viewer address space test")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
