#!/usr/bin/env python3
"""Times the first frame of a generated style on screen, from launch to the first frame in
the window, for the viewer itself (qzmviewer), for the bare floor (qz_bare_first_frame: read,
inflate, the arrays used in place, upload, draw, with 4x multisampling) and for the peer
viewer f3d on the same triangles and textures (a glTF binary), at each size. Each round runs
the three once, one after the other, starting one later each round; the figures are medians over the rounds. The frame is
seen by qz_first_frame_probe (a new window whose middle shows a drawn picture).

Phases: the floor reports its own; the viewer writes its own to the file named by the
variable --phase-env gives (QZ_PHASE_TIMES by default: "qz-phase-times 1", then NAME
MONOTONIC_NANOSECONDS per phase, as platform/QzPhaseTimes.cpp writes it). Other phase files
hold NAME MILLISECONDS_SINCE_START per line. A phase ends at its stamp; what remains until
the probe saw the frame is shown as "until seen".

f3d is installed with apt-get when missing (through sudo when not root).

usage: first_frame_ratio.py [--build DIR] [--rounds N] [--sizes N,N,...] [--size WxH]
                            [--phase-env VARIABLE] [--viewer-env NAME=VALUE ...] [--no-peer]
(DISPLAY must be set)"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

PHASES = ["start", "context", "device", "environment", "read", "inflate", "parse", "frame", "upload", "draw", "present"]


def ensure_peer():
    peer = shutil.which("f3d")
    if peer:
        return peer
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("f3d is missing: installing it with apt-get", file=sys.stderr)
    subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends", "f3d"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    peer = shutil.which("f3d")
    if not peer:
        sys.exit("f3d did not install")
    return peer


def probe(probe_path, command, env=None):
    """(mapped ms, frame ms, launch ns on the monotonic clock) of one launch."""
    result = subprocess.run([probe_path, "--timeout", "120", "--"] + command, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    if result.returncode != 0:
        sys.exit(f"{command[0]}: {result.stderr.strip()[-800:]}")
    values = dict(line.split() for line in result.stdout.splitlines() if line.strip())
    return float(values["mapped"]), float(values["frame"]), int(values["launch"])


def read_phases(path, launch_ns):
    """{name: ms since launch} from a phase file; empty when there is none. The viewer's file
    starts with "qz-phase-times 1" and gives monotonic nanoseconds; others give ms since launch."""
    phases = {}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return phases
    in_ns = bool(lines) and lines[0].startswith("qz-phase-times")
    for line in lines[1:] if in_ns else lines:
        parts = line.split()
        if len(parts) == 2:
            phases[parts[0]] = (int(parts[1]) - launch_ns) / 1e6 if in_ns else float(parts[1])
    return phases


def durations(stamps, frame):
    """Each phase's length (from the stamp before it), and what remains until the frame was seen."""
    ordered = sorted(stamps.items(), key=lambda item: item[1])
    lengths, previous = {}, 0.0
    for name, at in ordered:
        lengths[name] = at - previous
        previous = at
    lengths["until seen"] = frame - previous
    return lengths


def median_phases(runs):
    names = [n for n in PHASES + ["until seen"] if any(n in r for r in runs)]
    names += sorted({n for r in runs for n in r} - set(names))
    return {n: statistics.median(r.get(n, 0.0) for r in runs) for n in names}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="250000,1000000,4000000")
    parser.add_argument("--size", default="500x400", help="window size of the floor and the peer (the viewer's own)")
    parser.add_argument("--phase-env", default="QZ_PHASE_TIMES",
                        help="variable that gives the viewer the path of its phase file")
    parser.add_argument("--viewer-env", action="append", default=[],
                        help="NAME=VALUE for the viewer's runs (GLIBC_TUNABLES= leaves out the launcher's huge pages)")
    parser.add_argument("--no-peer", action="store_true", help="leave f3d out")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("DISPLAY is not set (start Xvfb first)")
    bench = os.path.join(args.build, "bench")
    tools = {name: os.path.join(bench, name) for name in ("qz_style_first_frame", "qz_bare_first_frame",
                                                           "qz_first_frame_probe")}
    viewer = os.path.join(args.build, "resources", "qzmviewer")
    for path in list(tools.values()) + [viewer]:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not built (-DQZ_BUILD_BENCH=ON)")
    peer = None if args.no_peer else ensure_peer()
    width, height = args.size.split("x")
    viewer_env = dict(os.environ)
    # As scripts/run_viewer.sh starts it; the floor gets the same huge pages, or it is no floor.
    viewer_env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1"
    floor_env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
    for item in args.viewer_env:
        name, _, value = item.partition("=")
        viewer_env[name] = value

    for triangles in (int(n) for n in args.sizes.split(",")):
        with tempfile.TemporaryDirectory(prefix="qz-first-frame-") as folder:
            subprocess.run([tools["qz_style_first_frame"], "--write", folder, str(triangles)], check=True)
            qzm = os.path.join(folder, "style.qzm")
            layout = os.path.join(folder, "style.layout")
            glb = os.path.join(folder, "style.glb")
            bare_phases = os.path.join(folder, "bare.phases")
            ours_phases = os.path.join(folder, "ours.phases")
            env = dict(viewer_env)
            if args.phase_env:
                env[args.phase_env] = ours_phases
            commands = {"ours": ([viewer, qzm], env),
                        "bare": ([tools["qz_bare_first_frame"], qzm, layout, width, height, bare_phases],
                                 floor_env)}
            if peer:
                commands["f3d"] = ([peer, f"--resolution={width},{height}", glb], None)
            # One unmeasured round, so that every program reads its files from the page cache.
            for command, run_env in commands.values():
                probe(tools["qz_first_frame_probe"], command, run_env)
            frames = {name: [] for name in commands}
            mapped = {name: [] for name in commands}
            phases = {"ours": [], "bare": []}
            names = list(commands)
            for round_index in range(args.rounds):
                # Each program follows each other one in turn: a run leaves the machine's
                # memory in a state the next one pays for (f3d's large heap above all).
                shift = round_index % len(names)
                for name in names[shift:] + names[:shift]:
                    command, run_env = commands[name]
                    for stale in (bare_phases, ours_phases):
                        if os.path.exists(stale):
                            os.remove(stale)
                    shown, frame, launch = probe(tools["qz_first_frame_probe"], command, run_env)
                    frames[name].append(frame)
                    mapped[name].append(shown)
                    stamps = read_phases(ours_phases if name == "ours" else bare_phases, launch)
                    if name in phases and stamps:
                        phases[name].append(durations(stamps, frame))

        median = {name: statistics.median(values) / 1000.0 for name, values in frames.items()}
        print(f"\n{triangles} triangles, {args.rounds} rounds, window {args.size}")
        for name in commands:
            print(f"  {name:5s} first frame {median[name]:.3f} s (window mapped {statistics.median(mapped[name]) / 1000.0:.3f} s;"
                  f" {', '.join(f'{t / 1000.0:.2f}' for t in frames[name])})")
        if peer:
            print(f"  ours/f3d  {median['ours'] / median['f3d']:.2f}x  (target: at most 0.50x at 1M)")
        print(f"  ours/bare {median['ours'] / median['bare']:.2f}x  (target: at most 1.2x at 1M, 1.5x at 250k)")
        for name in ("ours", "bare"):
            if phases[name]:
                row = median_phases(phases[name])
                print(f"  {name} phases (ms): " + ", ".join(f"{n} {v:.0f}" for n, v in row.items()))
            elif name == "ours":
                print("  ours phases: none reported (see --phase-env)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
