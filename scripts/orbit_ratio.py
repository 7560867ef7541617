#!/usr/bin/env python3
"""Steady frame time of an orbit about a generated style, ours against the bare floor, at each
size. Ours is qz_orbit_frames: the viewer's window, environment, package reader and camera
controller turning the camera every frame. It writes each frame's view and projection, which
qz_bare_first_frame --orbit then draws with the same triangles and textures, 4x multisampled,
in a window of the same size. Both finish each frame (swap, then glFinish). The figures are
medians over the frames after the warm-up; each round runs both once, one after the other,
so that a change of load on a shared machine falls on both. With --bare-shading
ours shades its surfaces as the bare program does, which tells our shading's share.

usage: orbit_ratio.py [--build DIR] [--sizes N,N,...] [--frames N] [--warmup N] [--rounds N]
                      [--bare-shading]
(DISPLAY must be set)"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile


def run(command, env):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    if result.returncode != 0:
        sys.exit(f"{os.path.basename(command[0])}: {result.stderr.strip()[-800:]}")
    return result.stdout.splitlines()


def frame_times(lines):
    return [float(line.split()[1]) for line in lines if line.startswith("frame ")]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--sizes", default="250000,1000000,4000000")
    parser.add_argument("--frames", type=int, default=300, help="timed frames")
    parser.add_argument("--warmup", type=int, default=20, help="frames drawn first and not timed")
    parser.add_argument("--rounds", type=int, default=1, help="runs of both per size; the frames of all are pooled")
    parser.add_argument("--bare-shading", action="store_true", help="ours with the bare program's shading")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("DISPLAY is not set (start Xvfb first)")
    writer = os.path.join(args.build, "bench", "qz_style_first_frame")
    bare = os.path.join(args.build, "bench", "qz_bare_first_frame")
    ours = os.path.join(args.build, "resources", "qz_orbit_frames")
    for path in (writer, bare, ours):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not built (-DQZ_BUILD_BENCH=ON)")
    # The huge pages the launcher gives the viewer, for both.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
    total = args.warmup + args.frames

    for triangles in (int(n) for n in args.sizes.split(",")):
        ours_times, bare_times = [], []
        with tempfile.TemporaryDirectory(prefix="qz-orbit-") as folder:
            subprocess.run([writer, "--write", folder, str(triangles)], check=True, stdout=subprocess.DEVNULL)
            qzm = os.path.join(folder, "style.qzm")
            layout = os.path.join(folder, "style.layout")
            views = os.path.join(folder, "views")
            for _ in range(args.rounds):
                lines = run([ours] + (["--bare-shading"] if args.bare_shading else []) + [qzm, str(total), views], env)
                size = next(line.split()[1:3] for line in lines if line.startswith("size "))
                timed = frame_times(lines)[args.warmup:]
                bare_lines = run([bare, "--orbit", views, qzm, layout, size[0], size[1]], env)
                bare_timed = frame_times(bare_lines)[args.warmup:]
                if len(timed) != args.frames or len(bare_timed) != args.frames:
                    sys.exit(f"{triangles} triangles: a program drew fewer frames than asked")
                ours_times += timed
                bare_times += bare_timed
        ours_ms, bare_ms = statistics.median(ours_times), statistics.median(bare_times)
        shading = ", ours with the bare shading" if args.bare_shading else ""
        print(f"{triangles} triangles, {args.rounds} x {args.frames} frames after {args.warmup},"
              f" view {size[0]}x{size[1]}{shading}")
        print(f"  ours {ours_ms:.1f} ms  bare {bare_ms:.1f} ms  ours/bare {ours_ms / bare_ms:.2f}x  (target: at most 1.1x)")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
