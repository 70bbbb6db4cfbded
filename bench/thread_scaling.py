#!/usr/bin/python3
"""Scaling of train and classify with threads, and tamrel against ExtraTrees on all cores.

    scripts/bench-threads.sh [--side 2000] [--threads 1,2,4,8,all] [--repeat 3]
        [--skip-peer] [--huge 16000]

On a synthetic scene of side x side pixels (tamrel-scene, seed 1):
  - for each thread count, the training pass of `train` and the classification pass of
    `classify` (their --times phases) in ns per pixel, the speed-up over one thread and the peak
    resident memory of each command; medians of --repeat runs, thread counts alternating;
  - for comparison, what the machine gives that work at best: as many one-thread runs of the
    same command side by side as there are threads, each run's phase against a run alone (their
    "independent" speed-up, the count times the time of a run alone over the median time of a
    run among them), which shows what shared caches, memory and clocks leave to share out;
  - end to end with every processor: `tamrel train` then `tamrel classify` on the scene, against
    scikit-learn's ExtraTreesClassifier(n_estimators=10, max_depth=12, max_features=1,
    n_jobs=-1) reading the same images, cutting the same 507-value patches, fitting and
    predicting the same pixels; wall time and peak memory of each;
  - with --huge S, the time and peak memory of classifying one S x S image with every processor.
"""

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# Debian's packages are what this needs: run by a python3 that lacks one of them (another
# python3 first on PATH), it runs itself again under Debian's /usr/bin/python3.
needs = ("cv2", "numpy", "sklearn")
if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK) and any(
        importlib.util.find_spec(name) is None for name in needs):
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
from tamrel_times import phase_seconds  # noqa: E402 (after the line above)


MIB = 1024 * 1024
PATCH = 13
MARGIN = PATCH // 2


def timed(command, cwd, env=None):
    """Runs command under GNU time; (stdout, stderr without time's line, seconds, peak bytes)."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "peak %M"] + command, cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
    lines = done.stderr.splitlines()
    return done.stdout, "\n".join(lines[:-1]), seconds, int(lines[-1].split()[1]) * 1024


def phase(err, name):
    """The seconds of one phase from tamrel's --times line."""
    seconds = phase_seconds(err, name)
    if seconds is None:
        sys.exit(f"no {name} time in: {err}")
    return seconds


def peer_worker(image_path, truth_path):
    """ExtraTrees on every processor: read, cut patches, fit, predict; prints a JSON line."""
    import cv2
    import numpy as np
    import sklearn.ensemble
    from numpy.lib.stride_tricks import sliding_window_view
    start = time.perf_counter()
    image = cv2.imread(image_path, cv2.IMREAD_COLOR)
    truth = cv2.imread(truth_path, cv2.IMREAD_COLOR)
    height, width = image.shape[:2]
    windows = sliding_window_view(image, (PATCH, PATCH), axis=(0, 1))
    features = np.ascontiguousarray(windows.transpose(1, 0, 2, 3, 4)).reshape(-1, 3 * PATCH * PATCH)
    target = truth[MARGIN:height - MARGIN, MARGIN:width - MARGIN, 0].T.ravel()
    model = sklearn.ensemble.ExtraTreesClassifier(n_estimators=10, max_depth=12, max_features=1,
                                                  n_jobs=-1, random_state=0)
    mark = time.perf_counter()
    model.fit(features, target)
    fit = time.perf_counter() - mark
    mark = time.perf_counter()
    predicted = model.predict(features)
    predict = time.perf_counter() - mark
    print(json.dumps({"fit": fit, "predict": predict, "end_to_end": time.perf_counter() - start,
                      "accuracy": float(np.mean(predicted == target))}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--peer-worker":
        peer_worker(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=2000)
    parser.add_argument("--threads", default="1,2,4,8,all")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--skip-peer", action="store_true")
    parser.add_argument("--huge", type=int, default=0, help="side of an image to classify")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tamrel = os.path.join(build, "tamrel")
    scene = os.path.join(build, "tools/scene/tamrel-scene")
    cores = len(os.sched_getaffinity(0))
    counts = [cores if c == "all" else int(c) for c in args.threads.split(",")]
    pixels = args.side * args.side

    with tempfile.TemporaryDirectory(prefix="tamrel-threads-") as work:
        image, truth = os.path.join(work, "scene.png"), os.path.join(work, "truth.png")
        subprocess.run([scene, str(args.side), str(args.side), "1", image, truth], check=True)
        results = {n: {"train": [], "classify": [], "train_peak": 0, "classify_peak": 0}
                   for n in counts}
        for _ in range(args.repeat):
            for n in counts:
                _, err, _, peak = timed([tamrel, "train", "--times", "--quiet", "--threads", str(n),
                                         "--seed", "1", "-o", f"m{n}.rf", image, truth], work)
                results[n]["train"].append(phase(err, "train") * 1e9 / pixels)
                results[n]["train_peak"] = max(results[n]["train_peak"], peak)
                _, err, _, peak = timed([tamrel, "classify", "--times", "--quiet", "--threads",
                                         str(n), "-m", f"m{n}.rf", "-o", f"out{n}", image], work)
                results[n]["classify"].append(phase(err, "classify") * 1e9 / pixels)
                results[n]["classify_peak"] = max(results[n]["classify_peak"], peak)
        # The same work as independent one-thread runs side by side.
        independent = {}
        for n in counts:
            for kind in ("train", "classify"):
                children = []
                for i in range(n):
                    command = ([tamrel, "train", "--times", "--quiet", "--threads", "1", "--seed",
                                "1", "-o", f"alone{i}.rf", image, truth] if kind == "train" else
                               [tamrel, "classify", "--times", "--quiet", "--threads", "1", "-m",
                                f"m{counts[0]}.rf", "-o", f"alone{i}", image])
                    children.append(subprocess.Popen(command, cwd=work, stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.PIPE, text=True))
                times = [phase(child.communicate()[1], kind) for child in children]
                independent[(n, kind)] = statistics.median(times)
        models = {open(os.path.join(work, f"m{n}.rf"), "rb").read() for n in counts}
        labels = {open(os.path.join(work, f"out{n}/scene_labels.png"), "rb").read() for n in counts}

        print(f"scene {args.side} x {args.side}, 10 trees of depth 12, {cores} processors, "
              f"medians of {args.repeat} runs")
        print("| threads | train ns/px | speed-up | independent | train peak MiB | classify ns/px | "
              "speed-up | independent | classify peak MiB |")
        print("|---|---|---|---|---|---|---|---|---|")
        base_train = statistics.median(results[counts[0]]["train"])
        base_classify = statistics.median(results[counts[0]]["classify"])
        for n in counts:
            t = statistics.median(results[n]["train"])
            c = statistics.median(results[n]["classify"])
            alone_train = n * independent[(counts[0], "train")] / independent[(n, "train")]
            alone_classify = n * independent[(counts[0], "classify")] / independent[(n, "classify")]
            print(f"| {n} | {t:.0f} | {base_train / t:.1f} | {alone_train:.1f} | "
                  f"{results[n]['train_peak'] / MIB:.0f} | {c:.0f} | {base_classify / c:.1f} | "
                  f"{alone_classify:.1f} | {results[n]['classify_peak'] / MIB:.0f} |")
        print(f"models byte-identical across thread counts: {len(models) == 1}; "
              f"label images: {len(labels) == 1}")

        if not args.skip_peer:
            ends, peaks = [], []
            for _ in range(args.repeat):
                _, _, train_seconds, train_peak = timed(
                    [tamrel, "train", "--quiet", "--seed", "1", "-o", "all.rf", image, truth], work)
                _, _, classify_seconds, classify_peak = timed(
                    [tamrel, "classify", "--quiet", "-m", "all.rf", "-o", "all", image], work)
                ends.append(train_seconds + classify_seconds)
                peaks.append(max(train_peak, classify_peak))
            out, _, _, peer_peak = timed([sys.executable, __file__, "--peer-worker", image, truth],
                                         work)
            peer = json.loads(out)
            tamrel_end = statistics.median(ends)
            print(f"\nend to end with {cores} threads (one peer run)")
            print("| tool | end to end s | fit / train | predict / classify | peak MiB |")
            print("|---|---|---|---|---|")
            print(f"| tamrel train + classify | {tamrel_end:.2f} | | | {max(peaks) / MIB:.0f} |")
            print(f"| ExtraTrees n_jobs=-1 | {peer['end_to_end']:.2f} | {peer['fit']:.2f} s | "
                  f"{peer['predict']:.2f} s | {peer_peak / MIB:.0f} |")
            print(f"tamrel is {peer['end_to_end'] / tamrel_end:.1f} times as fast and holds "
                  f"{peer_peak / max(peaks):.1f} times less memory")

        if args.huge:
            import cv2
            import numpy as np
            tile = cv2.imread(image, cv2.IMREAD_COLOR)
            reps = (args.huge + tile.shape[0] - 1) // tile.shape[0]
            big = np.tile(tile, (reps, reps, 1))[:args.huge, :args.huge]
            huge = os.path.join(work, "huge.png")
            cv2.imwrite(huge, big)
            del big, tile
            _, err, seconds, peak = timed([tamrel, "classify", "--times", "--quiet", "-m",
                                           f"m{counts[-1]}.rf", "-o", "huge", huge], work)
            print(f"\n{args.huge} x {args.huge} classified with {cores} threads in {seconds:.1f} s "
                  f"({err.split('times:')[1].strip()}), peak {peak / MIB:.0f} MiB; "
                  f"the image itself is {args.huge * args.huge * 3 / MIB:.0f} MiB")


if __name__ == "__main__":
    main()
