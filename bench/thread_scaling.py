#!/usr/bin/python3
"""Scaling of train and classify with threads, and tamrel against ExtraTrees on all cores.

    scripts/bench-threads.sh [--side 2000] [--threads 1,2,4,8,all] [--repeat 3]
        [--skip-peer] [--huge 16000]
    scripts/bench-threads.sh --batch 24 [--threads all] [--repeat 5]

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

With --batch N it measures instead the whole process over a batch: N colour pictures of
1000 x 1000 pixels cut from the sample pictures of Debian's python3-skimage, with labels of
four grey levels. `classify`, `eval` and `train` of the N pictures (pairs), each as one process
timed whole, with the largest thread count of --threads against 1, runs alternating, medians
of --repeat; beside them what the machine gives the same work at best, as many one-thread
processes of the whole command side by side as there are threads, each against one alone
(the count times the time of one alone over the median time of one among them); and the peak
resident memory of each against its one-thread peak and the fixed footprint (the same command
on a 64 x 64 picture, on as many threads) plus four pictures' worth (what one picture adds to
the footprint of classifying) and plus four items' worth of its own (what the command's first
item, a picture or a pair of a picture and its labels, adds to its footprint). Training's peak
also holds the forest that the 24 pairs grow, which the footprint of a tiny pair does not.
"""

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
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


def batch_pictures(work, count):
    """Writes `count` pictures of 1000 x 1000 and their labels into `work`; (images, pairs)."""
    import cv2
    import numpy as np
    from skimage import data
    sources = [getattr(data, name)() for name in (
        "astronaut", "coffee", "chelsea", "rocket", "hubble_deep_field", "immunohistochemistry",
        "retina", "colorwheel", "cat")]
    sources = [s for s in sources if s.ndim == 3 and s.shape[2] == 3]
    random = np.random.default_rng(1)
    images, pairs = [], []
    for i in range(count):
        # A crop of its source scaled up, at an offset of its own.
        scaled = cv2.resize(sources[i % len(sources)], (1300, 1300), interpolation=cv2.INTER_LINEAR)
        y, x = random.integers(0, 300, 2)
        picture = np.ascontiguousarray(scaled[y:y + 1000, x:x + 1000, ::-1])
        name = os.path.join(work, f"p{i:02d}")
        cv2.imwrite(name + ".png", picture)
        grey = cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
        cv2.imwrite(name + "_labels.png", (grey // 64 + 1).astype(np.uint8))
        images.append(name + ".png")
        pairs += [name + ".png", name + "_labels.png"]
    tiny = os.path.join(work, "tiny")
    cv2.imwrite(tiny + ".png", picture[:64, :64])
    cv2.imwrite(tiny + "_labels.png", (grey[:64, :64] // 64 + 1).astype(np.uint8))
    return images, pairs, [tiny + ".png", tiny + "_labels.png"]


def run_side_by_side(commands, cwd):
    """Starts every command at once; the seconds each took, each timed by a thread of its own."""
    took = [0.0] * len(commands)

    def run(i):
        start = time.perf_counter()
        done = subprocess.run(commands[i], cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        took[i] = time.perf_counter() - start
        if done.returncode != 0:
            print(f"{' '.join(commands[i])} failed ({done.returncode}): {done.stderr.strip()}",
                  file=sys.stderr)
            took[i] = float("nan")

    runners = [threading.Thread(target=run, args=(i,)) for i in range(len(commands))]
    for runner in runners:
        runner.start()
    for runner in runners:
        runner.join()
    if any(t != t for t in took):
        sys.exit("a command run side by side failed")
    return took


def batch_benchmark(tamrel, count, threads, repeat):
    """Whole processes over a batch of `count` pictures: `threads` against 1."""
    with tempfile.TemporaryDirectory(prefix="tamrel-batch-") as work:
        images, pairs, tiny = batch_pictures(work, count)
        timed([tamrel, "train", "-q", "--seed", "1", "-o", "m.model", pairs[0], pairs[1]], work)
        commands = {
            "classify": lambda n, inputs, copy="": [tamrel, "classify", "-q", "--threads", str(n),
                                                    "-m", "m.model", "-o", f"out{n}{copy}"] + inputs,
            "eval": lambda n, inputs, copy="": [tamrel, "eval", "--threads", str(n), "-m",
                                                "m.model"] + inputs,
            "train": lambda n, inputs, copy="": [tamrel, "train", "-q", "--seed", "1", "--threads",
                                                 str(n), "-o", f"t{n}{copy}.model"] + inputs,
        }
        batches = {"classify": images, "eval": pairs, "train": pairs}
        seconds = {(kind, n): [] for kind in commands for n in (1, threads)}
        peaks = {(kind, n): 0 for kind in commands for n in (1, threads)}
        # What the machine gives the same work at best: `threads` one-thread processes of the
        # whole command side by side, each against one alone (the count times the time of one
        # alone over the median time of one among them).
        side_by_side = {kind: [] for kind in commands}
        for _ in range(repeat):
            for kind, command in commands.items():
                for n in (threads, 1):
                    _, _, took, peak = timed(command(n, batches[kind]), work)
                    seconds[(kind, n)].append(took)
                    peaks[(kind, n)] = max(peaks[(kind, n)], peak)
                side_by_side[kind].append(statistics.median(
                    run_side_by_side([command(1, batches[kind], f"-copy{i}")
                                      for i in range(threads)], work)))
        same_model = (open(os.path.join(work, "t1.model"), "rb").read() ==
                      open(os.path.join(work, f"t{threads}.model"), "rb").read())
        same_labels = all(
            open(os.path.join(work, "out1", os.path.basename(i)[:-4] + "_labels.png"), "rb").read()
            == open(os.path.join(work, f"out{threads}", os.path.basename(i)[:-4] + "_labels.png"),
                    "rb").read() for i in images)
        footprint = {kind: timed(command(threads, tiny[:1] if kind == "classify" else tiny),
                                 work)[3] for kind, command in commands.items()}
        first = {kind: timed(command(threads, batches[kind][:1 if kind == "classify" else 2]),
                             work)[3] for kind, command in commands.items()}
        item = {kind: first[kind] - footprint[kind] for kind in commands}
        picture = item["classify"]
        load = os.getloadavg()
    print(f"{count} pictures of 1000 x 1000, whole processes, {threads} threads against 1, "
          f"medians of {repeat} alternating runs; load average {load[0]:.1f} {load[1]:.1f} "
          f"{load[2]:.1f} after the runs")
    print(f"one picture adds {picture / MIB:.1f} MiB to classify's footprint; one pair adds "
          f"{item['eval'] / MIB:.1f} MiB to eval's, {item['train'] / MIB:.1f} MiB to train's")
    print("| command | 1 thread s | " + f"{threads} threads s | speed-up | {threads} processes "
          "side by side | peak MiB | 1-thread peak MiB | footprint MiB | footprint + 4 pictures MiB "
          "| footprint + 4 items MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for kind in commands:
        single = statistics.median(seconds[(kind, 1)])
        many = statistics.median(seconds[(kind, threads)])
        machine = threads * single / statistics.median(side_by_side[kind])
        print(f"| {kind} | {single:.2f} | {many:.2f} | {single / many:.1f} | {machine:.1f} | "
              f"{peaks[(kind, threads)] / MIB:.1f} | {peaks[(kind, 1)] / MIB:.1f} | "
              f"{footprint[kind] / MIB:.1f} | "
              f"{(footprint[kind] + 4 * picture) / MIB:.1f} | "
              f"{(footprint[kind] + 4 * item[kind]) / MIB:.1f} |")
    print(f"models byte-identical for 1 and {threads} threads: {same_model}; "
          f"label images: {same_labels}")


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
    parser.add_argument("--batch", type=int, default=0,
                        help="measure whole processes over this many pictures of 1 Mpx instead")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tamrel = os.path.join(build, "tamrel")
    if args.batch:
        cores = len(os.sched_getaffinity(0))
        counts = [cores if c == "all" else int(c) for c in args.threads.split(",")]
        batch_benchmark(tamrel, args.batch, max(counts), args.repeat)
        return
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
