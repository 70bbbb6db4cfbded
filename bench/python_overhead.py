#!/usr/bin/python3
"""The Python package's overhead over the command line's passes, on a picture of 4 million
pixels.

    bash scripts/bench-python.sh [--side 2000] [--repeat 7] [--threads 1] [--no-pin]

Makes a scene of side x side pixels (tamrel-scene) and its dense ground truth, and measures,
in alternating runs (the command line, then the same work from Python), medians of --repeat,
and the median of the ratios of each Python run to the command's run just before it, which
the machine's drift touches less:

  - classifying: the "classify" phase of `tamrel classify --times` against
    PixelClassifier.predict on the picture as an RGB array, which the package copies once
    into the library's BGR; then the same for a grey picture, which it reads in place; and
    `classify --probabilities` against predict_proba;
  - training: the "train" phase of `tamrel train --times` on the dense truth against
    PixelClassifier.fit with the same seed. fit also scans the labels for the pixels to
    train on, which the command does while it reads its files and counts in its "read"
    phase, so the figure overstates the package's own overhead by that scan.

With --threads 1 (the default) both are pinned to one core (--pin), which gives the steadiest
figures; --threads 0 uses every core for both. The models are checked to be the same bytes.
"""

import argparse
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Debian's packages are what this needs: run by a python3 that lacks one of them (another
# python3 first on PATH), it runs itself again under Debian's /usr/bin/python3.
needs = ("numpy", "PIL")
if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK) and any(
        importlib.util.find_spec(name) is None for name in needs):
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

import numpy as np
from PIL import Image

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
from tamrel_times import phase_seconds  # noqa: E402 (after the line above)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=2000, help="side of the square scene")
    parser.add_argument("--repeat", type=int, default=7, help="runs per measurement")
    parser.add_argument("--threads", type=int, default=1, help="threads; 0 for every core")
    parser.add_argument("--build", default="build/release", help="build directory")
    parser.add_argument("--pin", default="2", help="core to pin one thread to")
    parser.add_argument("--no-pin", action="store_true", help="do not pin to a core")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import tamrel

    threads = args.threads or len(os.sched_getaffinity(0))
    pin = None if args.no_pin or args.threads != 1 or not shutil.which("taskset") else args.pin
    if pin is not None:
        os.sched_setaffinity(0, {int(pin)})
    command_prefix = ["taskset", "-c", pin] if pin else []
    executable = os.path.join(build, "tamrel")

    with tempfile.TemporaryDirectory(prefix="tamrel-python-") as work:
        def path(name):
            return os.path.join(work, name)

        def run(*arguments):
            done = subprocess.run(command_prefix + [executable, *arguments, "--times",
                                                    "--quiet", "--threads", str(threads)],
                                  cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True)
            if done.returncode != 0:
                sys.exit(f"tamrel {' '.join(arguments)} failed: {done.stderr.strip()}")
            return done.stderr

        def cli(phase, *arguments):
            seconds = phase_seconds(run(*arguments), phase)
            if seconds is None:
                sys.exit(f"no {phase} time from tamrel {' '.join(arguments)}")
            return seconds

        def timed(call):
            started = time.perf_counter()
            call()
            return time.perf_counter() - started

        scene = os.path.join(build, "tools/scene/tamrel-scene")
        subprocess.run([scene, str(args.side), str(args.side), "1", path("scene.png"),
                        path("truth.png")], check=True)
        colour = np.asarray(Image.open(path("scene.png")).convert("RGB"))
        grey = np.asarray(Image.open(path("scene.png")).convert("L"))
        Image.fromarray(grey).save(path("grey.png"))
        # The truth's label is its first stored channel, as the command reads it.
        truth = np.asarray(Image.open(path("truth.png")).convert("RGB"))[:, :, 2].copy()
        Image.fromarray(truth).save(path("labels.png"))

        estimator = tamrel.PixelClassifier(seed=1, threads=threads)
        grey_estimator = tamrel.PixelClassifier(seed=1, threads=threads)
        run("train", "-o", "colour.model", "--seed", "1", "scene.png", "labels.png")
        run("train", "-o", "grey.model", "--seed", "1", "grey.png", "labels.png")
        estimator.fit(colour, truth)
        grey_estimator.fit(grey, truth)
        estimator.save(path("python.model"))
        with open(path("python.model"), "rb") as ours, open(path("colour.model"), "rb") as its:
            if ours.read() != its.read():
                sys.exit("the models of Python and of the command line differ")
        # The first call makes the forest's classifying copy, which classify makes before its
        # first image.
        estimator.predict(colour[:64, :64])
        grey_estimator.predict(grey[:64, :64])

        measures = {
            "classify, colour (RGB array)": (
                lambda: cli("classify", "classify", "-m", "colour.model", "-o", "out",
                            "scene.png"),
                lambda: timed(lambda: estimator.predict(colour))),
            "classify, grey (read in place)": (
                lambda: cli("classify", "classify", "-m", "grey.model", "-o", "out",
                            "grey.png"),
                lambda: timed(lambda: grey_estimator.predict(grey))),
            "classify --probabilities, colour": (
                lambda: cli("classify", "classify", "-m", "colour.model", "-o", "out",
                            "--probabilities", "scene.png"),
                lambda: timed(lambda: estimator.predict_proba(colour))),
            "train, colour, dense labels": (
                lambda: cli("train", "train", "-o", "again.model", "--seed", "1", "scene.png",
                            "labels.png"),
                lambda: timed(lambda: tamrel.PixelClassifier(seed=1, threads=threads).fit(
                    colour, truth))),
        }
        times = {name: ([], []) for name in measures}
        for _ in range(args.repeat):
            for name, (command, package) in measures.items():
                times[name][0].append(command())
                times[name][1].append(package())

    where = f"pinned to core {pin}" if pin else "not pinned"
    print(f"scene {args.side} x {args.side}, {threads} thread{'s' * (threads > 1)}, {where}, "
          f"medians of {args.repeat} alternating runs")
    print("| pass | command line | Python | overhead of the medians | median overhead of "
          "neighbouring runs |\n|---|---:|---:|---:|---:|")
    for name, (command, package) in times.items():
        c, p = statistics.median(command), statistics.median(package)
        pairs = statistics.median(b / a for a, b in zip(command, package))
        print(f"| {name} | {c:.3f} s | {p:.3f} s | {100 * (p / c - 1):+.1f} % | "
              f"{100 * (pairs - 1):+.1f} % |")


if __name__ == "__main__":
    main()
