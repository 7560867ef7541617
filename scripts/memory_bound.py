#!/usr/bin/env python3
"""Peak memory of the viewer on packages whose memory should follow what they hold, measured
with /usr/bin/time -v from launch until the first frame is presented and the window is
closed (run by hand; DISPLAY must be set, an Xvfb will do).

- Spare arrays: a panel of 4 vertices whose section announces a vertex array of N entries
  (with marks and values of that size too under --marks), followed by an N-byte zero extra
  file that packs into almost nothing, for each N of --sizes (in units of 2^20). The peak
  must stay within the idle viewer + 64 MB + 16 x the file + 2 x the unpacked stream; the
  idle viewer is the same panel without spare entries.
- A record of 3 stored vertices in an array of 70,000 entries with nothing after it opens.
- A package of valid records whose unpacked stream is --valid-mb megabytes opens.
- Under --limit-as BYTES every run is under that address-space limit (prlimit --as), and for
  each N of --sections a package of N sections of 4M spare entries with marks and values
  (148 MB of address space each, a few hundred bytes of file) either opens or is refused in
  one line on standard error (besides log lines) with a non-zero exit status; a crash or any
  other line fails.
- Shared vertices: 5 sections (and 1) of 4,000 shared-vertex entries, each naming the same
  4,000 others; material entries: a mesh table of 8M identical entries. Each must stay
  within the same bound as the spare arrays.
- Many small objects (--only objects; counts scale with --objects-scale): empty sections,
  empty meshes, empty extra files, texture blocks nothing names, visible sections each naming
  a texture of its own, and sections with no vertices naming textures; each within the same
  bound.
- Class aliases (--only aliases): the idle package opened in an environment whose class-alias
  table holds --aliases pairs (MakeLargeEnv, in place of DefEnv.mvr beside a copy of the
  viewer); within the same bound, the environment file standing for the package file and
  its unpacked stream.

Each other package must open: a window, the first frame, exit status 0 after a close request
and nothing on standard error. The packages come from MakeMemoryStyle (tests/tools).

usage: memory_bound.py [--build DIR] [--viewer PATH] [--maker PATH] [--send-close PATH]
                       [--sizes N,N,...] [--marks] [--valid-mb MB] [--no-valid]
                       [--limit-as BYTES] [--sections N,N,...] [--objects-scale X]
                       [--aliases N] [--env-maker PATH]
                       [--only spare,valid,shared,entries,objects,aliases]"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "viewer"))
from viewer_harness import copy_viewer, find_window, hold_display, wait_for  # noqa: E402

TITLE = "^QZM Viewer$"
MB = 1 << 20


def make(maker, *args):
    subprocess.run([maker, *args], check=True, stdout=subprocess.DEVNULL)


def unpacked_bytes(path):
    import zlib
    with open(path, "rb") as f:
        d = zlib.decompressobj()
        total = 0
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            total += len(d.decompress(chunk, 0))
            while d.unconsumed_tail:
                total += len(d.decompress(d.unconsumed_tail, 0))
        total += len(d.flush())
    return total


class Ended(Exception):
    """The viewer ended on its own before showing a frame."""


def run(viewer, send_close, package, work, timeout, limit_as=None, refusable=False, expected=()):
    """Opens package; gives (peak MB, seconds to the first frame or None, failures). A
    refusable package may instead end the viewer with one line on standard error. Lines
    holding one of expected (the log's lines for texture names that find no file) are no
    failure."""
    failures = []
    folder = tempfile.mkdtemp(prefix="run-", dir=work)
    times = os.path.join(folder, "phases.txt")
    report = os.path.join(folder, "time.txt")
    errors = open(os.path.join(folder, "stderr.txt"), "w+")
    # The unpack folder goes under the run's own folder; a zenity that answers at once.
    zenity = os.path.join(folder, "zenity")
    with open(zenity, "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(zenity, 0o755)
    env = dict(os.environ, TMPDIR=folder, QZ_PHASE_TIMES=times, PATH=folder + os.pathsep + os.environ["PATH"])
    start = time.monotonic()
    limit = ["prlimit", "--as=%d" % limit_as, "--"] if limit_as else []
    proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", report, *limit, viewer, package], env=env,
                            stdout=subprocess.DEVNULL, stderr=errors)
    first_frame = None
    try:
        if refusable:
            ended = wait_for(lambda: proc.poll() is not None or (
                os.path.exists(times) and "present" in open(times).read()), timeout)
            if ended and proc.poll() is not None:
                errors.seek(0)
                # The log line with which any refused package ends is not a reason.
                said = [line for line in errors.read().splitlines() if not line.startswith(("Command ", "qz["))]
                code = proc.returncode
                # time reports a signal as "Command terminated by signal N" and exits 128+N.
                if code == 0 or code > 128 or len(said) != 1:
                    failures.append("exit status %d, standard error: %s" % (code, " | ".join(said[:3])))
                else:
                    failures.append("REFUSED: " + said[0])
                raise Ended()
        window = find_window(TITLE, proc, errors, seconds=timeout)
        if wait_for(lambda: os.path.exists(times) and "present" in open(times).read(), timeout):
            first_frame = time.monotonic() - start
        else:
            failures.append("no first frame after %d s" % timeout)
        subprocess.run([send_close, window], check=True)
        code = proc.wait(timeout=30)
        if code != 0:
            failures.append("exit status %d after a close request" % code)
    except RuntimeError as e:
        failures.append(" ".join(str(e).split())[:240])
    except Ended:
        pass
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            failures.append("the viewer was still running")
    errors.seek(0)
    # The close comes after the first frame, when the read is over; work the viewer still
    # does then (texture loads, the first draws of millions of sections) ends with this line.
    expected = tuple(expected) + ("closed while loading",)
    said = [line for line in errors.read().splitlines()
            if not line.startswith("Command ") and not any(e in line for e in expected)]
    if said and not failures and not refusable:
        failures.append("standard error: " + " | ".join(said[:3]))
    peak = None
    if os.path.exists(report):
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(report).read())
        if m:
            peak = int(m.group(1)) / 1024.0
    shutil.rmtree(folder, ignore_errors=True)
    return peak, first_frame, failures


def show(name, file_bytes, unpacked, peak, first_frame, bound, failures):
    within = "" if bound is None else ("%7.0f  %s" % (bound, "yes" if peak is not None and peak <= bound else "NO"))
    print("%-30s %10d %9.1f %8s %8s  %s %s" % (
        name, file_bytes, unpacked / MB, "-" if peak is None else "%.0f" % peak,
        "-" if first_frame is None else "%.2f" % first_frame, within, "; ".join(failures)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--viewer")
    parser.add_argument("--maker")
    parser.add_argument("--send-close")
    parser.add_argument("--sizes", default="8,16,32,64,128,256,400")
    parser.add_argument("--marks", action="store_true", help="the spare packages carry marks and values too")
    parser.add_argument("--valid-mb", type=int, default=600)
    parser.add_argument("--no-valid", action="store_true")
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--limit-as", type=int, help="run every package under this address-space limit")
    parser.add_argument("--sections", default="", help="section counts of 4M spare entries each, refusable")
    parser.add_argument("--objects-scale", type=float, default=1.0, help="scales the counts of small objects")
    parser.add_argument("--aliases", type=int, default=600000, help="class-alias pairs of the aliases group")
    parser.add_argument("--env-maker")
    parser.add_argument("--only", default="spare,valid,shared,entries,objects,aliases",
                        help="the groups of packages to open, comma-separated")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("memory_bound.py: DISPLAY is not set")
    viewer = args.viewer or os.path.join(args.build, "resources", "qzmviewer")
    maker = args.maker or os.path.join(args.build, "tests", "MakeMemoryStyle")
    send_close = args.send_close or os.path.join(args.build, "tests", "SendCloseRequest")
    env_maker = args.env_maker or os.path.join(args.build, "tests", "MakeLargeEnv")
    hold_display()
    work = tempfile.mkdtemp(prefix="qzmemory-")
    bad = 0
    try:
        print("%-30s %10s %9s %8s %8s  %7s" % ("package", "file B", "unpack MB", "peak MB", "frame s", "bound"))
        idle_package = os.path.join(work, "idle.qzm")
        make(maker, "spare", idle_package, "4", "0")
        idle, frame, failures = run(viewer, send_close, idle_package, work, args.timeout, args.limit_as)
        show("idle: 4 vertices, no spare", os.path.getsize(idle_package), unpacked_bytes(idle_package), idle, frame,
             None, failures)
        if failures or idle is None:
            return 1
        groups = set(args.only.split(","))
        extra = ["marks"] if args.marks else []
        for n in (int(s) for s in args.sizes.split(",") if s and "spare" in groups):
            package = os.path.join(work, "spare-%d.qzm" % n)
            make(maker, "spare", package, str(n * MB), str(n * MB), *extra)
            size = os.path.getsize(package)
            unpacked = unpacked_bytes(package)
            bound = idle + 64 + 16.0 * size / MB + 2.0 * unpacked / MB
            peak, frame, failures = run(viewer, send_close, package, work, args.timeout, args.limit_as)
            if peak is None or peak > bound:
                failures.append("over the bound")
            bad += bool(failures)
            show("spare: %dM entries%s" % (n, " + marks" if extra else ""), size, unpacked, peak, frame, bound,
                 failures)
            os.remove(package)
        if "spare" in groups:
            package = os.path.join(work, "seventy-thousand.qzm")
            make(maker, "spare", package, "70000", "0", *extra)
            peak, frame, failures = run(viewer, send_close, package, work, args.timeout, args.limit_as)
            bad += bool(failures)
            show("70,000 entries, 4 stored", os.path.getsize(package), unpacked_bytes(package), peak, frame, None,
                 failures)
        for n in (int(s) for s in args.sections.split(",") if s):
            package = os.path.join(work, "sections-%d.qzm" % n)
            make(maker, "sections", package, str(n), str(4 * MB))
            peak, frame, failures = run(viewer, send_close, package, work, args.timeout, args.limit_as, True)
            bad += any(not f.startswith("REFUSED: ") for f in failures)
            show("%d sections of 4M + marks" % n, os.path.getsize(package), unpacked_bytes(package), peak, frame,
                 None, failures)
        bounded = []
        if "shared" in groups:
            bounded += [("shared: 5 x 4,000 x 4,000", ["shared", "5", "4000", "4000"]),
                        ("shared: 1 x 4,000 x 4,000", ["shared", "1", "4000", "4000"])]
        if "entries" in groups:
            bounded += [("entries: 8M identical", ["entries", str(8 << 20)])]
        if "objects" in groups:
            def count(n):
                return str(max(1, int(n * args.objects_scale)))
            bounded += [("empty sections: " + count(2680000), ["empty-sections", count(2680000)]),
                        ("empty meshes: " + count(2410000), ["empty-meshes", count(2410000)]),
                        ("empty extra files: " + count(426000), ["extras", count(426000)]),
                        ("unused texture blocks: " + count(213000), ["texture-blocks", count(213000)]),
                        ("textured panels: " + count(79000), ["textured-sections", count(79000)]),
                        ("textured panels: " + count(395004), ["textured-sections", count(395004)]),
                        ("texture names: " + count(1740000), ["texture-names", count(1740000)])]
        for name, maker_args in bounded:
            package = os.path.join(work, maker_args[0] + ".qzm")
            make(maker, maker_args[0], package, *maker_args[1:])
            size = os.path.getsize(package)
            unpacked = unpacked_bytes(package)
            bound = idle + 64 + 16.0 * size / MB + 2.0 * unpacked / MB
            # Names of textures that no file holds are logged (the first thousand, then one line).
            expected = ("no file found for", "names find no file") if maker_args[0] in ("textured-sections", "texture-names") else ()
            peak, frame, failures = run(viewer, send_close, package, work, max(args.timeout, 300), args.limit_as,
                                        expected=expected)
            if peak is None or peak > bound:
                failures.append("over the bound")
            bad += bool(failures)
            show(name, size, unpacked, peak, frame, bound, failures)
            os.remove(package)
        if "aliases" in groups:
            # The viewer reads DefEnv.mvr beside its own file.
            folder = tempfile.mkdtemp(prefix="aliases-", dir=work)
            copy = copy_viewer(viewer, folder)
            environment = os.path.join(folder, "DefEnv.mvr")
            make(env_maker, environment, "0", str(args.aliases))
            size = os.path.getsize(environment)
            bound = idle + 64 + 16.0 * size / MB + 2.0 * size / MB
            peak, frame, failures = run(copy, send_close, idle_package, work, args.timeout, args.limit_as)
            if peak is None or peak > bound:
                failures.append("over the bound")
            bad += bool(failures)
            show("class aliases: %d" % args.aliases, size, size, peak, frame, bound, failures)
            shutil.rmtree(folder, ignore_errors=True)
        if not args.no_valid and "valid" in groups:
            package = os.path.join(work, "valid.qzm")
            make(maker, "valid", package, str(args.valid_mb))
            size = os.path.getsize(package)
            unpacked = unpacked_bytes(package)
            peak, frame, failures = run(viewer, send_close, package, work, max(args.timeout, 300), args.limit_as)
            bad += bool(failures)
            show("valid records", size, unpacked, peak, frame, None, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%s" % ("every package opened within its bound" if not bad else "%d package(s) failed" % bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
