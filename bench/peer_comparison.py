#!/usr/bin/python3
"""Compares tamrel with scikit-learn's randomized forests on the same scenes, side by side.

Usage, from the repository's root (scripts/bench-peers.sh installs the packages, builds the
three programs and runs this with its arguments):

    /usr/bin/python3 bench/peer_comparison.py [--width W] [--height H] [--seed S]
        [--test-seed T] [--repeat N] [--build DIR] [--skip-rf] [--no-pin] [--cpu C]

It makes a training scene (from --seed, default 1) and a second scene (from --test-seed,
default 2) of W x H pixels (default 1000 x 1000) with tamrel-scene in a scratch directory, and
measures every tool in its own child process, pinned to core C (default 2) unless --no-pin:

- tamrel: the real program, `tamrel IMAGE TRUTH`, end to end (read, train, write the forest,
  read it back, classify, write the renderings). Its train and classify times and its accuracy
  on both scenes come from `tamrel-bench-passes --seed 1`.
- ExtraTreesClassifier and RandomForestClassifier (10 trees, depth 12, one job; --skip-rf leaves
  the second out) on the 507-value patch of every interior pixel in tamrel's component layout.
  End to end is read + extract + fit + predict on the training scene, which is what tamrel's
  run does; the second scene is then predicted for its accuracy only.

Times are medians over --repeat runs (default 3); peak memory is the largest maximum resident
set size of those runs, as the kernel reports it for the child process.

It needs Debian's python3 with python3-sklearn and python3-opencv: another python3 without them
runs it again under /usr/bin/python3, or where there is none refuses at the start. The parent
process imports neither, so that it stays small: a child's peak resident size starts at its
parent's.
"""

import argparse
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PATCH = 13
MARGIN = PATCH // 2
PEERS = {"ExtraTrees": "ExtraTreesClassifier", "RandomForest": "RandomForestClassifier"}
# Every child computes on one thread; pinning keeps it on one core as well.
CHILD_ENV = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")


# ---------------------------------------------------------------------------------------------
# Worker: one measurement of one peer, in its own process.

def patches(image):
    """The patch of every interior pixel as a uint8 matrix of (pixels, 507), rows in tamrel's
    scan order (column by column, each top to bottom), components at
    channel * 169 + dy * 13 + dx, dy and dx from the patch's top-left corner."""
    import numpy as np
    from numpy.lib.stride_tricks import sliding_window_view
    # windows[row, column, channel, dy, dx] = image[row + dy, column + dx, channel], a view.
    windows = sliding_window_view(image, (PATCH, PATCH), axis=(0, 1))
    return np.ascontiguousarray(windows.transpose(1, 0, 2, 3, 4)).reshape(-1, 3 * PATCH * PATCH)


def labels(truth, width, height):
    """Channel 0 of the truth at every interior pixel of a width x height image, in scan order."""
    return truth[MARGIN:height - MARGIN, MARGIN:width - MARGIN, 0].T.ravel()


def check_layout(image, features):
    """Compares a few rows with the pixels they should hold, so that a change of layout shows."""
    height, width = image.shape[:2]
    rows = height - 2 * MARGIN
    for x, y, c, dy, dx in [(MARGIN, MARGIN, 0, 0, 0), (width - MARGIN - 1, height - MARGIN - 1,
                            2, 12, 12), (MARGIN + 3, MARGIN + 5, 1, 4, 9)]:
        row = (x - MARGIN) * rows + (y - MARGIN)
        index = c * PATCH * PATCH + dy * PATCH + dx
        assert features[row, index] == image[y - MARGIN + dy, x - MARGIN + dx, c]


def read_scene(image_path, truth_path):
    import cv2
    image = cv2.imread(image_path, cv2.IMREAD_COLOR)
    truth = cv2.imread(truth_path, cv2.IMREAD_COLOR)
    if image is None or truth is None:
        sys.exit(f"peer_comparison: cannot read {image_path} or {truth_path}")
    return image, truth


def worker(peer, image_path, truth_path, test_image_path, test_truth_path):
    import cv2
    import numpy as np
    import sklearn
    import resource
    import sklearn.ensemble
    cv2.setNumThreads(1)
    # The interpreter with its imports alone, to tell it from what the data and the model take.
    imports = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    if peer == "ExtraTrees":
        model = sklearn.ensemble.ExtraTreesClassifier(
            n_estimators=10, max_depth=12, max_features=1, n_jobs=1, random_state=0)
    else:
        model = sklearn.ensemble.RandomForestClassifier(
            n_estimators=10, max_depth=12, n_jobs=1, random_state=0)

    times = {}
    start = time.perf_counter()
    image, truth = read_scene(image_path, truth_path)
    times["read"] = time.perf_counter() - start
    mark = time.perf_counter()
    features = patches(image)
    target = labels(truth, image.shape[1], image.shape[0])
    times["extract"] = time.perf_counter() - mark
    check_layout(image, features)
    mark = time.perf_counter()
    model.fit(features, target)
    times["fit"] = time.perf_counter() - mark
    mark = time.perf_counter()
    predicted = model.predict(features)
    times["predict"] = time.perf_counter() - mark
    times["end_to_end"] = time.perf_counter() - start
    accuracy = float(np.mean(predicted == target))
    # The training scene's matrix goes before the second scene's is made, so that the peak stays
    # that of the training run.
    del features, predicted

    test_image, test_truth = read_scene(test_image_path, test_truth_path)
    test_predicted = model.predict(patches(test_image))
    test_accuracy = float(np.mean(
        test_predicted == labels(test_truth, test_image.shape[1], test_image.shape[0])))
    print(json.dumps(dict(times, accuracy=accuracy, test_accuracy=test_accuracy, imports=imports,
                          versions=f"scikit-learn {sklearn.__version__}, "
                                   f"numpy {np.__version__}, opencv {cv2.__version__}")))


# ---------------------------------------------------------------------------------------------
# Driver: scenes, children, table.

def run_child(command, pin, cwd=None):
    """Runs one child; its standard output, wall time in seconds and peak resident size in MiB.
    The peak is the child's own ru_maxrss from wait4, which is what /usr/bin/time -f %M reports."""
    if pin is not None:
        command = ["taskset", "-c", str(pin)] + command  # taskset execs, so the pid stays the same
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=cwd, env=CHILD_ENV, stdout=subprocess.PIPE, text=True)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    child.stdout.close()
    if child.returncode != 0:
        sys.exit(f"peer_comparison: {' '.join(command)} failed with status {child.returncode}")
    return output, seconds, usage.ru_maxrss / 1024.0


def find_program(build, name, *places):
    for place in places:
        path = os.path.join(build, place, name)
        if os.access(path, os.X_OK):
            return path
    sys.exit(f"peer_comparison: no {name} in {build}; build it first (scripts/bench-peers.sh)")


def key_values(text):
    return {k: float(v) for k, v in (word.split("=", 1) for word in text.split() if "=" in word)}


def measure_tamrel(programs, scenes, repeat, pin, scratch):
    workdir = os.path.join(scratch, "tamrel-run")
    os.mkdir(workdir)
    runs = [run_child([programs["tamrel"], scenes["image"], scenes["truth"]], pin, workdir)
            for _ in range(repeat)]
    passes, _, _ = run_child([programs["bench"], "--repeat", str(repeat), "--seed", "1",
                              scenes["image"], scenes["truth"],
                              scenes["test_image"], scenes["test_truth"]], pin, workdir)
    values = key_values(passes)
    pixels = values["pixels"]
    return {"end_to_end": statistics.median(seconds for _, seconds, _ in runs),
            "extract": None,  # tamrel reads each patch value from the image when a test asks
            "fit": values["train_ns"] * pixels / 1e9,
            "predict": values["classify_ns"] * pixels / 1e9,
            "memory": max(memory for _, _, memory in runs),
            "accuracy": values["accuracy"], "test_accuracy": values["test_accuracy"],
            "pixels": int(pixels)}


def measure_peer(peer, scenes, repeat, pin):
    command = [sys.executable, os.path.abspath(__file__), "--worker", peer, scenes["image"],
               scenes["truth"], scenes["test_image"], scenes["test_truth"]]
    runs = []
    for _ in range(repeat):
        output, _, memory = run_child(command, pin)
        runs.append(dict(json.loads(output.strip().splitlines()[-1]), memory=memory))
    result = {key: statistics.median(run[key] for run in runs)
              for key in ("end_to_end", "extract", "fit", "predict", "accuracy", "test_accuracy")}
    result["memory"] = max(run["memory"] for run in runs)
    result["imports"] = max(run["imports"] for run in runs)
    result["versions"] = runs[0]["versions"]
    return result


def print_table(results):
    header = ["tool", "end-to-end s", "extract s", "fit/train s", "predict/classify s",
              "peak MiB", "acc train", "acc test"]
    rows = [header]
    for name, r in results.items():
        rows.append([name, f"{r['end_to_end']:.2f}",
                     "-" if r["extract"] is None else f"{r['extract']:.2f}",
                     f"{r['fit']:.2f}", f"{r['predict']:.2f}", f"{r['memory']:.0f}",
                     f"{r['accuracy']:.4f}", f"{r['test_accuracy']:.4f}"])
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for row in rows:
        print("  ".join([row[0].ljust(widths[0])] +
                        [cell.rjust(width) for cell, width in zip(row[1:], widths[1:])]))
    base = results["tamrel"]
    for name, r in results.items():
        if name != "tamrel":
            print(f"{name} / tamrel: {r['end_to_end'] / base['end_to_end']:.1f}x time, "
                  f"{r['memory'] / base['memory']:.1f}x memory")


def choose_core(requested):
    if shutil.which("taskset") is None:
        print("taskset not found: children are not pinned", file=sys.stderr)
        return None
    allowed = sorted(os.sched_getaffinity(0))
    return requested if requested in allowed else allowed[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--width", type=int, default=1000)
    parser.add_argument("--height", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1, help="seed of the training scene")
    parser.add_argument("--test-seed", type=int, default=2, help="seed of the second scene")
    parser.add_argument("--repeat", type=int, default=3, help="runs per tool; times are medians")
    parser.add_argument("--build", default="build/release", help="tamrel's build directory")
    parser.add_argument("--skip-rf", action="store_true", help="leave out RandomForest")
    parser.add_argument("--no-pin", action="store_true", help="do not pin children to a core")
    parser.add_argument("--cpu", type=int, default=2, help="the core children are pinned to")
    args = parser.parse_args()
    if args.width <= 2 * MARGIN or args.height <= 2 * MARGIN or args.repeat < 1:
        parser.error("the scene needs an interior (sides above 12) and --repeat at least 1")
    for module in ("sklearn", "cv2", "numpy"):
        if importlib.util.find_spec(module) is None:
            # Run by another python3 (one first on PATH), it runs itself again under Debian's.
            if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK):
                os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
            sys.exit(f"peer_comparison: {sys.executable} has no {module}; run it with Debian's "
                     "/usr/bin/python3 (bash scripts/install-deps.sh bench installs them)")

    build = os.path.abspath(args.build)
    programs = {"tamrel": find_program(build, "tamrel", "."),
                "scene": find_program(build, "tamrel-scene", "tools/scene", "."),
                "bench": find_program(build, "tamrel-bench-passes", "bench", ".")}
    pin = None if args.no_pin else choose_core(args.cpu)

    with tempfile.TemporaryDirectory(prefix="tamrel-peers-") as scratch:
        scenes = {}
        for prefix, seed in (("", args.seed), ("test_", args.test_seed)):
            scenes[prefix + "image"] = os.path.join(scratch, f"{prefix}scene.png")
            scenes[prefix + "truth"] = os.path.join(scratch, f"{prefix}truth.png")
            subprocess.run([programs["scene"], str(args.width), str(args.height), str(seed),
                            scenes[prefix + "image"], scenes[prefix + "truth"]], check=True)

        results = {"tamrel": measure_tamrel(programs, scenes, args.repeat, pin, scratch)}
        for peer in PEERS:
            if peer == "RandomForest" and args.skip_rf:
                continue
            results[peer] = measure_peer(peer, scenes, args.repeat, pin)

    pinning = "not pinned" if pin is None else f"pinned to core {pin}"
    print(f"scene {args.width} x {args.height} (seed {args.seed}, second scene seed "
          f"{args.test_seed}), {results['tamrel']['pixels']} interior pixels, "
          f"{args.repeat} runs per tool, {pinning}")
    peers = results["ExtraTrees"]
    print(f"peers: {peers['versions']}, one job; python with these imports alone: "
          f"{peers['imports']:.0f} MiB")
    print("times: medians; peak MiB: the largest of the runs; tamrel's train/classify times and "
          "accuracies from tamrel-bench-passes --seed 1\n")
    print_table(results)


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "--worker" and sys.argv[2] in PEERS:
        worker(*sys.argv[2:])
    else:
        main()
