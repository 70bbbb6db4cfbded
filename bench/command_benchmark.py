#!/usr/bin/python3
"""Benchmarks of the train and classify commands on a synthetic scene of 4 million pixels.

    scripts/bench-commands.sh [--side 2000] [--pairs 20] [--repeat 3] [--no-pin]

Measures, pinned to one core, medians of --repeat alternating runs:
  - the training pass of `train` (its --times "train" phase) on the scene's dense ground
    truth, and on scribbles that label 1 % of the pixels, trained with --ignore 0;
  - the classification pass of `classify` on the scene (its "classify" phase), per pixel,
    against the classification pass of the two-image run (tamrel-bench-passes), both with the
    forest that the two-image run wrote;
  - the peak resident memory of `train --list` over --pairs pairs of scenes of that size,
    against one decoded pair (the image, 3 bytes a pixel, and its labels, 2 bytes a pixel)
    and the fixed footprint of a train command on a tiny pair.
"""

import argparse
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

# Debian's packages are what this needs: run by a python3 that lacks one of them (another
# python3 first on PATH), it runs itself again under Debian's /usr/bin/python3.
needs = ("cv2", "numpy")
if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK) and any(
        importlib.util.find_spec(name) is None for name in needs):
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

import cv2
import numpy as np

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
from tamrel_times import phase_seconds  # noqa: E402 (after the line above)


MIB = 1024 * 1024


def run(command, cwd, pin):
    """Runs command; returns (stderr, peak resident bytes) of that process alone.

    The peak comes from GNU time, a small process that starts the command: a process started
    from this interpreter directly would count the interpreter's own pages, held until exec,
    in its peak."""
    if pin:
        command = ["taskset", "-c", pin] + command
    done = subprocess.run(["/usr/bin/time", "-f", "peak %M"] + command, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
    lines = done.stderr.splitlines()
    return "\n".join(lines[:-1]), int(lines[-1].split()[1]) * 1024


def phase(err, name):
    """The seconds of one phase from tamrel's --times line."""
    seconds = phase_seconds(err, name)
    if seconds is None:
        sys.exit(f"no {name} time in: {err}")
    return seconds


def scribbles(truth, share, seed):
    """Labels 1..9 on about `share` of the pixels, in short strokes; 0 elsewhere."""
    rng = np.random.default_rng(seed)
    height, width = truth.shape
    marks = np.zeros_like(truth, dtype=np.uint8)
    goal = int(share * width * height)
    while np.count_nonzero(marks) < goal:
        y, x = int(rng.integers(0, height)), int(rng.integers(0, width))
        length = int(rng.integers(10, 60))
        if rng.integers(0, 2):
            marks[y, x:x + length] = 1
        else:
            marks[y:y + length, x] = 1
    return np.where(marks > 0, truth + 1, 0).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=2000, help="side of the square scenes")
    parser.add_argument("--pairs", type=int, default=20, help="pairs for the memory run")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement")
    parser.add_argument("--build", default="build/release", help="build directory")
    parser.add_argument("--pin", default="2", help="core to pin runs to")
    parser.add_argument("--no-pin", action="store_true", help="do not pin runs to a core")
    args = parser.parse_args()
    pin = None if args.no_pin or not shutil.which("taskset") else args.pin
    build = os.path.abspath(args.build)
    tamrel = os.path.join(build, "tamrel")
    scene = os.path.join(build, "tools/scene/tamrel-scene")
    passes = os.path.join(build, "bench/tamrel-bench-passes")
    side = args.side

    with tempfile.TemporaryDirectory(prefix="tamrel-commands-") as work:
        def path(name):
            return os.path.join(work, name)

        for i in range(1, args.pairs + 1):
            subprocess.run([scene, str(side), str(side), str(i), path(f"scene{i}.png"),
                            path(f"truth{i}.png")], check=True)
        truth = cv2.imread(path("truth1.png"), cv2.IMREAD_COLOR)[:, :, 0]
        cv2.imwrite(path("scribbles1.png"), scribbles(truth, 0.01, 1))
        share = np.count_nonzero(cv2.imread(path("scribbles1.png"), 0)) / truth.size
        train = [tamrel, "train", "--times", "--quiet", "--seed", "1", "-o", path("m.rf")]

        dense, sparse, command, default = [], [], [], []
        for _ in range(args.repeat):
            # Alternate the measurements so that drift of the machine hits them alike.
            err, _ = run(train + [path("scene1.png"), path("truth1.png")], work, pin)
            dense.append(phase(err, "train"))
            err, _ = run(train + ["--ignore", "0", path("scene1.png"), path("scribbles1.png")],
                         work, pin)
            sparse.append(phase(err, "train"))
            out = subprocess.run(([("taskset"), "-c", pin] if pin else []) +
                                 [passes, "--seed", "1", path("scene1.png"), path("truth1.png")],
                                 cwd=work, stdout=subprocess.PIPE, text=True, check=True).stdout
            default.append(float(dict(p.split("=") for p in out.split())["classify_ns"]))
            err, _ = run([tamrel, "classify", "--times", "--quiet", "-m", path("tamrel.rf"),
                          "-o", path("out"), path("scene1.png")], work, pin)
            command.append(phase(err, "classify") * 1e9 / (side * side))

        with open(path("pairs.txt"), "w") as listing:
            for i in range(1, args.pairs + 1):
                listing.write(f"scene{i}.png\ttruth{i}.png\n")
        tiny = np.zeros((16, 16, 3), np.uint8)
        cv2.imwrite(path("tiny.png"), tiny)
        cv2.imwrite(path("tiny_truth.png"), tiny)
        _, fixed = run([tamrel, "train", "--quiet", "-o", path("tiny.rf"), path("tiny.png"),
                        path("tiny_truth.png")], work, pin)
        _, peak = run([tamrel, "train", "--quiet", "--seed", "1", "-o", path("many.rf"),
                       "--list", path("pairs.txt")], work, pin)

    pair = side * side * (3 + 2)
    d, s = statistics.median(dense), statistics.median(sparse)
    c, p = statistics.median(command), statistics.median(default)
    print(f"scene {side} x {side}, medians of {args.repeat} runs" +
          (f", pinned to core {pin}" if pin else ", not pinned"))
    print(f"| measure | value |\n|---|---|")
    print(f"| training pass, dense ground truth | {d:.3f} s |")
    print(f"| training pass, scribbles on {share * 100:.2f} % of the pixels | {s:.4f} s "
          f"({s / d * 100:.2f} % of dense) |")
    print(f"| classify command, classification pass | {c:.0f} ns/pixel |")
    print(f"| two-image run, classification pass | {p:.0f} ns/pixel "
          f"(command / run = {c / p:.2f}) |")
    print(f"| train --list over {args.pairs} pairs, peak memory | {peak / MIB:.1f} MiB |")
    print(f"| fixed footprint (train on a 16 x 16 pair) | {fixed / MIB:.1f} MiB |")
    print(f"| one decoded pair | {pair / MIB:.1f} MiB |")
    print(f"| peak beyond the fixed footprint and one pair | {(peak - fixed - pair) / MIB:.1f} MiB |")


if __name__ == "__main__":
    main()
