#!/usr/bin/python3
"""Start-up and output-writing benchmarks of tamrel, in alternating runs, as medians.

    scripts/bench-startup.sh [--baseline PATH] [--repeat 21] [--side 2000] [--labels 8]

Measures:
  - the wall time of `tamrel --version` and of `tamrel info MODEL` for a model trained on a
    --side x --side scene (about 2.5 MB for 2000), each run once per round, the rounds
    alternating between the programs when --baseline names another tamrel to compare;
  - the phases of `classify --probabilities` on that scene with a model of --labels labels
    (read, classify, write, from its --times line) and its whole run, for each
    --probabilities-format and without --probabilities, again in alternating rounds, and the
    size of the probabilities file.
Prints the medians, the ratios of the baseline's to this build's, the share of the
classification pass that the write phase takes, and what the probabilities cost: the whole run
with them less the whole run without, against the pass without them. (This build encodes the
probabilities' file during the pass, so its classify phase holds some of their writing.) Nothing here is asserted: the machines are shared and
their speed drifts, which is why the runs alternate.
"""

import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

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


FORMATS = ["float32", "uint16", "uint8"]
# The same classification without --probabilities, against which their cost is measured.
NONE = "none"


def wall(command, cwd):
    """The wall seconds of one run of command, which must succeed."""
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {done.stderr.decode().strip()}")
    return seconds


def phases(command, cwd):
    """The read, classify and write seconds of a classify run's --times line, and the whole
    run's ("run")."""
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {done.stderr.strip()}")
    found = {name: phase_seconds(done.stderr, name) for name in ("read", "classify", "write")}
    found["run"] = seconds
    return found


def median_ms(values):
    return statistics.median(values) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="build directory")
    parser.add_argument("--baseline", help="another tamrel to compare with, run alternately")
    parser.add_argument("--repeat", type=int, default=21, help="rounds of each measurement")
    parser.add_argument("--side", type=int, default=2000, help="side of the square scene")
    parser.add_argument("--labels", type=int, default=8, help="labels of the model")
    parser.add_argument("--threads", type=int, default=0, help="classify's threads (0: all)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    programs = {"this build": os.path.join(build, "tamrel")}
    if args.baseline:
        programs["baseline"] = os.path.abspath(args.baseline)
    scene = os.path.join(build, "tools/scene/tamrel-scene")

    with tempfile.TemporaryDirectory(prefix="tamrel-startup-") as work:
        def path(name):
            return os.path.join(work, name)

        subprocess.run([scene, str(args.side), str(args.side), "7", path("scene.png"),
                        path("truth.png")], check=True)
        truth = cv2.imread(path("truth.png"), cv2.IMREAD_COLOR)[:, :, 0]
        cv2.imwrite(path("labels.png"), np.minimum(truth, args.labels - 1).astype(np.uint8))
        subprocess.run([programs["this build"], "train", "--quiet", "--seed", "1", "-o",
                        path("m.model"), path("scene.png"), path("labels.png")], check=True)
        model_bytes = os.path.getsize(path("m.model"))

        starts = {name: {"--version": [], "info": []} for name in programs}
        writes = {name: {f: [] for f in FORMATS + [NONE]} for name in programs}
        sizes = {}
        threads = ["--threads", str(args.threads)] if args.threads else []
        for _ in range(args.repeat):
            for name, tamrel in programs.items():
                starts[name]["--version"].append(wall([tamrel, "--version"], work))
                starts[name]["info"].append(wall([tamrel, "info", path("m.model")], work))
        for _ in range(max(3, args.repeat // 3)):
            for name, tamrel in programs.items():
                for f in FORMATS + [NONE]:
                    command = [tamrel, "classify", "--quiet", "--times", "-m", path("m.model"),
                               "-o", path(f"out-{f}")] + threads
                    if f != NONE:
                        command += ["--probabilities"]
                    if name == "this build" and f != NONE:
                        command += ["--probabilities-format", f]
                    elif f not in ("float32", NONE):
                        continue
                    writes[name][f].append(phases(command + [path("scene.png")], work))
                    if f != NONE:
                        sizes[(name, f)] = os.path.getsize(
                            path(f"out-{f}/scene_probabilities.tif"))

    print(f"model of {model_bytes / 1e6:.1f} MB; medians of {args.repeat} alternating runs")
    print("| program | --version ms | info ms |")
    print("|---|---:|---:|")
    for name in programs:
        print(f"| {name} | {median_ms(starts[name]['--version']):.1f} | "
              f"{median_ms(starts[name]['info']):.1f} |")
    if args.baseline:
        for measure in ("--version", "info"):
            ratio = (statistics.median(starts["baseline"][measure]) /
                     statistics.median(starts["this build"][measure]))
            print(f"{measure}: the baseline takes {ratio:.1f} times as long")
    print()
    print(f"classify --probabilities, {args.side} x {args.side}, {args.labels} labels")
    print("| program | format | read ms | classify ms | write ms | write / classify | run ms | "
          "probabilities' cost ms | cost / pass without | file MB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in programs:
        without = writes[name][NONE]
        plain_run = median_ms([r["run"] for r in without])
        plain_pass = median_ms([r["classify"] for r in without])
        for f in FORMATS + [NONE]:
            runs = writes[name][f]
            if not runs:
                continue
            read = median_ms([r["read"] for r in runs])
            classify = median_ms([r["classify"] for r in runs])
            write = median_ms([r["write"] for r in runs])
            run = median_ms([r["run"] for r in runs])
            if f == NONE:
                print(f"| {name} | {f} | {read:.0f} | {classify:.0f} | {write:.0f} | | "
                      f"{run:.0f} | | | |")
                continue
            cost = run - plain_run
            print(f"| {name} | {f} | {read:.0f} | {classify:.0f} | {write:.0f} | "
                  f"{write / classify:.2f} | {run:.0f} | {cost:.0f} | {cost / plain_pass:.2f} | "
                  f"{sizes[(name, f)] / 1e6:.1f} |")


if __name__ == "__main__":
    main()
