#!/usr/bin/env python3
"""Times, from process start to exit, the engine's first frame of a generated style
(qz_style_first_frame) beside the peer viewer f3d rendering the same triangles and textures
from a glTF binary with --output, at the same resolution on the same display. Runs alternate;
prints the medians and their ratio.

usage: first_frame_ratio.py [--build DIR] [--runs N] [--size WxH]   (DISPLAY must be set)"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}): {result.stderr[-500:]}")
    return elapsed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build-b"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", default="1024x1024")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("DISPLAY is not set (start Xvfb first)")
    peer = shutil.which("f3d")
    if not peer:
        sys.exit("f3d is not installed (apt-get install f3d)")
    ours = os.path.join(args.build, "bench", "qz_style_first_frame")
    if not os.access(ours, os.X_OK):
        sys.exit(f"{ours} is not built (-DQZ_BUILD_BENCH=ON)")
    width, height = args.size.split("x")

    with tempfile.TemporaryDirectory(prefix="qz-first-frame-") as folder:
        subprocess.run([ours, "--write", folder], check=True)
        qzm = os.path.join(folder, "style.qzm")
        glb = os.path.join(folder, "style.glb")
        ours_command = [ours, qzm, os.path.join(folder, "ours.png"), width, height]
        peer_command = [peer, "--output=" + os.path.join(folder, "peer.png"),
                        f"--resolution={width},{height}", glb]
        # One untimed run each, so that both read their files from the page cache.
        timed(ours_command)
        timed(peer_command)
        ours_times, peer_times = [], []
        for _ in range(args.runs):
            ours_times.append(timed(ours_command))
            peer_times.append(timed(peer_command))

    ours_median = statistics.median(ours_times)
    peer_median = statistics.median(peer_times)
    print(f"engine first frame: median {ours_median:.3f} s of {args.runs} ({', '.join(f'{t:.2f}' for t in ours_times)})")
    print(f"f3d first frame:    median {peer_median:.3f} s of {args.runs} ({', '.join(f'{t:.2f}' for t in peer_times)})")
    print(f"first frame: {ours_median / peer_median:.2f}x the peer's time (target: at most 0.50x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
