#!/usr/bin/python3
"""Scene benchmark: times the complete program on synthetic scenes of growing size.

    scripts/bench-scenes.sh [--sizes 500,1000,2000,4000] [--repeat 3] [--no-pin]

For each square scene (by default about 0.25, 1, 4 and 16 million pixels, made by
tamrel-scene with seed 1) it runs, pinned to one core with taskset:
  - tamrel-bench-passes, the program's own path with timers, for the time per interior
    pixel of the training pass and of the classification pass;
  - the real tamrel program, for the whole-run time and the peak resident memory.
Times are medians of --repeat runs, memory the largest peak seen. The last columns compare
the peak with the memory of the decoded images and renderings alone (four 8-bit three-channel
images of the scene's size): what the run needs beyond them must not grow with the scene.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def run(command, cwd, pin):
    """Runs command in cwd; returns (seconds, peak resident bytes, stdout)."""
    if pin:
        command = ["taskset", "-c", pin] + command
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.monotonic()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
    # ru_maxrss of the children is the largest of any child so far, in KiB; each measured
    # run gets a fresh helper process below, so this is that run's own peak.
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, max(peak, before) * 1024, done.stdout


def measured(command, cwd, pin):
    """Runs command in a fresh child interpreter so that its peak memory is its own."""
    helper = [sys.executable, __file__, "--measure", cwd, pin or "", "--"] + command
    done = subprocess.run(helper, stdout=subprocess.PIPE, text=True, check=True)
    seconds, peak, output = done.stdout.split("\n", 2)
    return float(seconds), int(peak), output


def parse_pairs(text):
    return {key: float(value) for key, value in
            (pair.split("=") for pair in text.split())}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        cwd, pin = sys.argv[2], sys.argv[3]
        seconds, peak, output = run(sys.argv[5:], cwd, pin)
        print(f"{seconds}\n{peak}\n{output}", end="")
        return

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="500,1000,2000,4000",
                        help="comma-separated sides of the square scenes")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement")
    parser.add_argument("--build", default="build/release", help="build directory")
    parser.add_argument("--pin", default="2", help="core to pin runs to")
    parser.add_argument("--no-pin", action="store_true", help="do not pin runs to a core")
    args = parser.parse_args()
    pin = None if args.no_pin or not shutil.which("taskset") else args.pin
    build = os.path.abspath(args.build)
    tools = {name: os.path.join(build, path) for name, path in
             [("tamrel", "tamrel"), ("scene", "tools/scene/tamrel-scene"),
              ("passes", "bench/tamrel-bench-passes")]}

    rows = []
    with tempfile.TemporaryDirectory(prefix="tamrel-scenes-") as scratch:
        for side in (int(s) for s in args.sizes.split(",")):
            image = os.path.join(scratch, f"scene{side}.png")
            truth = os.path.join(scratch, f"truth{side}.png")
            subprocess.run([tools["scene"], str(side), str(side), "1", image, truth], check=True)
            work = os.path.join(scratch, f"run{side}")
            os.mkdir(work)
            train, classify, whole, peaks = [], [], [], []
            for _ in range(args.repeat):
                # Alternate the two measurements so that drift of the machine hits both alike.
                _, _, output = measured([tools["passes"], "--seed", "1", image, truth], work, pin)
                passes = parse_pairs(output)
                train.append(passes["train_ns"])
                classify.append(passes["classify_ns"])
                seconds, peak, _ = measured([tools["tamrel"], image, truth], work, pin)
                whole.append(seconds)
                peaks.append(peak)
            pixels = side * side
            images = 4 * pixels * 3
            rows.append((f"{side}x{side}", pixels / 1e6, statistics.median(train),
                         statistics.median(classify), statistics.median(whole),
                         max(peaks) / MIB, images / MIB, (max(peaks) - images) / MIB,
                         passes["accuracy"]))
            print(f"{side}x{side} done", file=sys.stderr)

    header = ("scene", "Mpixels", "train ns/px", "classify ns/px", "run s", "peak MiB",
              "images MiB", "beyond MiB", "accuracy")
    print(("{:>11} " * len(header)).format(*header))
    for row in rows:
        print("{:>11} {:>11.2f} {:>11.0f} {:>11.0f} {:>11.2f} {:>11.1f} {:>11.1f} {:>11.1f} "
              "{:>11.4f}".format(*row))
    print(f"medians of {args.repeat} runs, pinned to core {pin}" if pin else
          f"medians of {args.repeat} runs, not pinned")


if __name__ == "__main__":
    main()
