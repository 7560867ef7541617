#!/usr/bin/env python3
"""Peak memory of the viewer opening a small package whose texture embeds a large colour
profile, beside the same package without the profile, and the bound it must keep:
idle + 64 MB + 16 x the file + 2 x the unpacked stream. Run by hand, under a display.

usage: profile_memory.py [BUILD_DIR] [--megabytes N] [--format tif|png] [--rounds N]

BUILD_DIR (default build/) must hold qzmviewer, MakeProfileStyle and SendCloseRequest
(a build with -DQZ_BUILD_TESTS=ON)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

TITLE = "^QZM Viewer$"
# After the window shows: the texture decodes within the next frames.
SETTLE_SECONDS = 3.0
MB = 1000 * 1000


def find(build, name):
    for folder in ("resources", "tests", "."):
        path = os.path.join(build, folder, name)
        if os.path.exists(path):
            return path
    sys.exit("profile_memory: no %s under %s" % (name, build))


def peak_kb(viewer, send_close, style, work):
    """The viewer's maximum resident set, from /usr/bin/time -v, once it has shown the style."""
    report = os.path.join(work, "time.txt")
    env = dict(os.environ, TMPDIR=work)
    proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", report, viewer, style], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = None
        end = time.time() + 60
        while window is None and time.time() < end and proc.poll() is None:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                                   capture_output=True, text=True).stdout.split()
            window = found[0] if found else None
            if window is None:
                time.sleep(0.05)
        if window is None:
            sys.exit("profile_memory: the viewer showed no window")
        time.sleep(SETTLE_SECONDS)
        subprocess.run([send_close, window], check=True)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    text = open(report).read()
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    if not match:
        sys.exit("profile_memory: no peak in the time report:\n" + text)
    return int(match.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--megabytes", type=int, default=64)
    parser.add_argument("--format", choices=("tif", "png"), default="tif")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("profile_memory: needs a display (DISPLAY)")
    viewer = find(args.build, "qzmviewer")
    make = find(args.build, "MakeProfileStyle")
    send_close = find(args.build, "SendCloseRequest")
    work = tempfile.mkdtemp(prefix="qzprofile-")
    try:
        idle_style = os.path.join(work, "Plain.qzm")
        style = os.path.join(work, "Profiled.qzm")
        subprocess.run([make, idle_style, "0", args.format], check=True)
        subprocess.run([make, style, str(args.megabytes), args.format], check=True)
        file_bytes = os.path.getsize(style)
        stream_bytes = len(zlib.decompress(open(style, "rb").read()))
        idle = min(peak_kb(viewer, send_close, idle_style, work) for _ in range(args.rounds))
        peaks = [peak_kb(viewer, send_close, style, work) for _ in range(args.rounds)]
        peak = max(peaks)
        bound = idle * 1024 + 64 * MB + 16 * file_bytes + 2 * stream_bytes
        print("package %d bytes, unpacked stream %d bytes, %s texture with a %d MB profile"
              % (file_bytes, stream_bytes, args.format, args.megabytes))
        print("idle peak          %8.1f MB (the same package without the profile, best of %d)"
              % (idle * 1024 / MB, args.rounds))
        print("peak               %8.1f MB (worst of %s MB)"
              % (peak * 1024 / MB, ", ".join("%.1f" % (p * 1024 / MB) for p in peaks)))
        print("above idle         %8.1f MB" % ((peak - idle) * 1024 / MB))
        print("bound              %8.1f MB (idle + 64 MB + 16 x file + 2 x stream)" % (bound / MB))
        print("within the bound" if peak * 1024 <= bound else "OVER the bound")
        return 0 if peak * 1024 <= bound else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
