#!/usr/bin/env python3
"""What a user gets from a close, an end signal or another client's destroy while the viewer
loads: the viewer-level tests of those phases, run with their limits as they stand (a close
answered within a second, an end signal within two), which the test suite stretches for slower
builds and busier machines. Run it on an idle machine, on the normal build.

usage: close_latency.py [--build DIR]   (DISPLAY must be set)"""
import argparse
import os
import subprocess
import sys

TESTS = ("viewer_close_while_loading", "viewer_outside_client_while_loading", "viewer_end_signal",
         "viewer_close_while_reading_package")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(root, "build"))
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("close_latency.py: DISPLAY must be set")
    env = dict(os.environ, QZ_STRICT_TIMES="1")
    pattern = "^(%s)$" % "|".join(TESTS)
    return subprocess.run(["ctest", "--test-dir", args.build, "-R", pattern, "--output-on-failure"],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
