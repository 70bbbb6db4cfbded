#!/usr/bin/python3
"""Held-out accuracy of tamrel's training options against scikit-learn and scikit-image, on
the textured scenes of scripts/make-accuracy-scenes.py.

Usage, from the repository's root (scripts/bench-accuracy.sh installs the packages, builds
tamrel, makes the scenes in a temporary directory and runs this with its arguments):

    /usr/bin/python3 bench/accuracy_benchmark.py [--scene-dir DIR] [--size N] [--scenes A,B]
        [--seeds N] [--variant NAME="OPTIONS"]... [--peers LIST] [--build DIR]
        [--cpu C|idle] [--no-pin] [--json FILE]

Every scene has a training picture and a test picture of the same textures in other layouts,
cut from other parts of the source pictures. Each tool learns from SCENE_train.png and its
truth and labels SCENE_test.png; the labels it gives are compared with SCENE_test_truth.png.

- tamrel variants: named sets of `train` options. `tamrel train --seed S --threads 1 --times
  OPTIONS` on the training pair, `tamrel classify --threads 1 --times` on the test picture and
  `tamrel eval --json` on the test pair. Fit time is the `train` phase of train's --times,
  predict time the `classify` phase of classify's. Without --variant the variants are

      default            (no options: tamrel as it trains by default)
      multiscale         --features multiscale
      chosen             --split-candidates 16 --split-after 64
      bagging            --bagging
      multiscale+chosen  --features multiscale --split-candidates 16 --split-after 64
      preset             --preset accurate

  and `--variant NAME` alone picks one of those by name. A variant whose options this build
  does not know (train exits with status 2) is reported as not available; one that fails
  otherwise is reported as failed on that scene, and the others go on.
- RandomForest: scikit-learn's RandomForestClassifier(n_estimators=10, max_depth=12, n_jobs=1)
  on the 507 values of the 13 x 13 x 3 patch of every interior pixel of the training picture
  (tamrel's component layout, as bench/peer_comparison.py cuts them), predicting every interior
  pixel of the test picture.
- skimage: scikit-image's trainable segmentation as its gallery example does it:
  multiscale_basic_features(intensity, edges, texture, sigma 1 to 16) of every pixel and a
  RandomForestClassifier(n_estimators=50, max_depth=10, max_samples=0.05, n_jobs=1) fitted with
  skimage.future.fit_segmenter on every pixel of the training picture, predict_segmenter on the
  test picture. The filters run on one thread (num_workers=1).

The peers' fit and predict times include computing their features (the float32 patch matrix,
the filter bank), as tamrel's include reading its tests' values from the image; none includes
reading or writing files. ns/px divides by the pixels each tool trained on or labelled.

Accuracy and mean IoU are computed by this script, the same way for every tool, from the label
image each tool wrote, over the interior pixels of the test picture (those at least 6 pixels
from every border, the pixels that every tool labels): accuracy is the share of pixels whose
label is the truth's; IoU of a label is tp / (tp + fp + fn), and the mean is over the labels
present in the truth or in the labelling. For tamrel the same figures over every pixel are
checked against `tamrel eval --json`, which must agree.

Every run is a child process started by GNU time (/usr/bin/time -f %M), whose figure is the
child's own peak resident size: a child forked from this interpreter would count this
interpreter's pages until it execs. Children are pinned to one core (--cpu, by default the one
of this process's cores that was idlest over half a second at the start) and run on one thread.
Runs alternate: for every scene and seed each tool runs in turn, so that the machine's drift
hits them alike. "beyond the images" is the peak minus the decoded pictures and label images
the process holds: 3 bytes a pixel for a colour picture, 2 for a label image tamrel reads, 1 for
a label image it writes or that the peers hold.

Figures are means over --seeds seeds (1 to N, default 3; tamrel's --seed, the peers'
random_state) with their standard deviation; peak memory is the largest of the runs.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
from tamrel_times import phase_seconds  # noqa: E402 (after the line above)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PATCH = 13
MARGIN = PATCH // 2
MIB = 1024 * 1024

DEFAULT_VARIANTS = {
    "default": "",
    "multiscale": "--features multiscale",
    "chosen": "--split-candidates 16 --split-after 64",
    "bagging": "--bagging",
    "multiscale+chosen": "--features multiscale --split-candidates 16 --split-after 64",
    "preset": "--preset accurate",
}
PEERS = {
    "RandomForest": "RandomForest on raw patches",
    "skimage": "skimage features + RandomForest",
}
# Every child computes on one thread.
CHILD_ENV = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
                 OPENCV_FOR_THREADS_NUM="1")


# ---------------------------------------------------------------------------------------------
# Worker: one peer on one scene with one seed, in its own process. It writes the labels it gives
# the test picture as an 8-bit PNG (255 where it gives none) and prints one line of JSON.

def patch_matrix(image, numpy):
    """The patch of every interior pixel as a float32 matrix of (pixels, 507), rows in tamrel's
    scan order (column by column, each top to bottom), components at channel * 169 + dy * 13
    + dx, as peer_comparison.patches lays them out. Filled a few columns at a time, so that no
    uint8 copy of the whole matrix is held beside the float32 one that scikit-learn needs."""
    from numpy.lib.stride_tricks import sliding_window_view
    height, width, channels = image.shape
    rows, columns = height - 2 * MARGIN, width - 2 * MARGIN
    # windows[row, column, channel, dy, dx] = image[row + dy, column + dx, channel], a view.
    windows = sliding_window_view(image, (PATCH, PATCH), axis=(0, 1))
    out = numpy.empty((rows * columns, channels * PATCH * PATCH), numpy.float32)
    step = 16
    for left in range(0, columns, step):
        right = min(columns, left + step)
        block = windows[:, left:right].transpose(1, 0, 2, 3, 4)
        out[left * rows:right * rows] = block.reshape(-1, channels * PATCH * PATCH)
    return out


def interior_labels(truth):
    """The truth at every interior pixel, in the scan order of patch_matrix."""
    height, width = truth.shape
    return truth[MARGIN:height - MARGIN, MARGIN:width - MARGIN].T.ravel()


def worker(request):
    import resource
    import cv2
    import numpy as np
    import sklearn
    import sklearn.ensemble
    cv2.setNumThreads(1)
    # The interpreter with its imports alone, to tell it from what the data and the model take.
    imports = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    peer, seed = request["peer"], request["seed"]
    image = read_picture(request["image"])
    truth = read_labels(request["truth"])
    test_image = read_picture(request["test_image"])
    height, width = test_image.shape[:2]
    result = {"imports_mib": imports, "versions": f"scikit-learn {sklearn.__version__}, "
                                                  f"numpy {np.__version__}"}

    if peer == "RandomForest":
        model = sklearn.ensemble.RandomForestClassifier(
            n_estimators=10, max_depth=12, n_jobs=1, random_state=seed)
        start = time.perf_counter()
        features = patch_matrix(image, np)
        target = interior_labels(truth)
        features_fit = time.perf_counter() - start
        sys.path.insert(0, HERE)
        from peer_comparison import check_layout
        check_layout(image, features)
        mark = time.perf_counter()
        model.fit(features, target)
        fit = time.perf_counter() - mark
        trained = len(target)
        del features, target
        start = time.perf_counter()
        features = patch_matrix(test_image, np)
        features_predict = time.perf_counter() - start
        mark = time.perf_counter()
        predicted = model.predict(features)
        predict = time.perf_counter() - mark
        labelled = len(predicted)
        labels = np.full((height, width), 255, np.uint8)
        labels[MARGIN:height - MARGIN, MARGIN:width - MARGIN] = \
            predicted.astype(np.uint8).reshape(width - 2 * MARGIN, height - 2 * MARGIN).T
    else:
        import skimage
        import skimage.feature
        import skimage.future
        result["versions"] += f", scikit-image {skimage.__version__}"
        model = sklearn.ensemble.RandomForestClassifier(
            n_estimators=50, n_jobs=1, max_depth=10, max_samples=0.05, random_state=seed)

        def features_of(picture):
            rgb = cv2.cvtColor(picture, cv2.COLOR_BGR2RGB)
            return skimage.feature.multiscale_basic_features(
                rgb, channel_axis=-1, intensity=True, edges=True, texture=True, sigma_min=1,
                sigma_max=16, num_workers=1)

        start = time.perf_counter()
        features = features_of(image)
        features_fit = time.perf_counter() - start
        result["features"] = int(features.shape[-1])
        mark = time.perf_counter()
        # fit_segmenter trains on the pixels whose label is above 0, so every pixel is labelled
        # one above its truth.
        skimage.future.fit_segmenter(truth.astype(np.int32) + 1, features, model)
        fit = time.perf_counter() - mark
        trained = truth.size
        del features
        start = time.perf_counter()
        features = features_of(test_image)
        features_predict = time.perf_counter() - start
        mark = time.perf_counter()
        predicted = skimage.future.predict_segmenter(features, model)
        predict = time.perf_counter() - mark
        labelled = predicted.size
        labels = (predicted - 1).astype(np.uint8)

    if not cv2.imwrite(request["output"], labels):
        sys.exit(f"accuracy_benchmark: cannot write {request['output']}")
    result.update(fit=features_fit + fit, predict=features_predict + predict,
                  features_fit=features_fit, features_predict=features_predict,
                  trained=trained, labelled=labelled)
    print(json.dumps(result))


# ---------------------------------------------------------------------------------------------
# Pictures and measures, the same for every tool.

def read_picture(path):
    import cv2
    image = cv2.imread(path, cv2.IMREAD_COLOR)
    if image is None:
        sys.exit(f"accuracy_benchmark: cannot read {path}")
    return image


def read_labels(path):
    import cv2
    labels = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if labels is None or labels.ndim != 2:
        sys.exit(f"accuracy_benchmark: {path} is not a single-channel label image")
    return labels


def measures(truth, labels, interior_only):
    """Pixel accuracy and mean IoU of labels against truth, over the interior or every pixel."""
    import numpy as np
    if truth.shape != labels.shape:
        sys.exit(f"accuracy_benchmark: labels of {labels.shape} against truth of {truth.shape}")
    if interior_only:
        truth = truth[MARGIN:-MARGIN, MARGIN:-MARGIN]
        labels = labels[MARGIN:-MARGIN, MARGIN:-MARGIN]
    t = truth.ravel().astype(np.int64)
    p = labels.ravel().astype(np.int64)
    confusion = np.bincount(t * 256 + p, minlength=256 * 256).reshape(256, 256)
    tp = np.diag(confusion)
    fp = confusion.sum(axis=0) - tp
    fn = confusion.sum(axis=1) - tp
    present = (tp + fp + fn) > 0
    iou = tp[present] / (tp + fp + fn)[present]
    return float(tp.sum() / t.size), float(iou.mean()), int(t.size)


# ---------------------------------------------------------------------------------------------
# Children.

class Failed(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def run_child(command, pin, cwd):
    """Runs one child under GNU time; its standard output, standard error and peak resident
    size in MiB. Raises Failed with the status and the last line of standard error."""
    if pin is not None:
        command = ["taskset", "-c", str(pin)] + command  # taskset execs: time measures the tool
    with tempfile.NamedTemporaryFile(prefix="peak-", dir=cwd) as peak:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + command, cwd=cwd,
                              env=CHILD_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        if done.returncode != 0:
            lines = done.stderr.strip().splitlines()
            raise Failed(done.returncode, lines[-1] if lines else f"status {done.returncode}")
        with open(peak.name) as figure:
            kib = int(figure.read().split()[-1])
    return done.stdout, done.stderr, kib / 1024.0


def phase(err, name):
    """The seconds of one phase from tamrel's --times line."""
    seconds = phase_seconds(err, name)
    if seconds is None:
        raise Failed(1, f"no {name} time in: {err.strip()}")
    return seconds


def run_tamrel(tamrel, options, scene, seed, pin, work):
    """One tamrel variant on one scene with one seed; a dict of figures."""
    model = os.path.join(work, "model.rf")
    out = os.path.join(work, "out")
    common = ["--threads", "1", "--quiet"]
    try:
        # Not quiet: train says how many pixels it trained on.
        _, err, train_peak = run_child(
            [tamrel, "train", "--times", "--threads", "1", "--seed", str(seed), "-o", model]
            + options + [scene["train"], scene["train_truth"]], pin, work)
    except Failed as failure:
        if failure.status == 2:
            # A command line this build cannot run: options it does not know yet.
            return {"available": False, "message": f"not available: {failure}"}
        return {"available": True, "failed": f"train failed with status {failure.status}: "
                                             f"{failure}"}
    err_train = err
    try:
        fit = phase(err, "train")
        _, err, classify_peak = run_child([tamrel, "classify", "--times", "-m", model, "-o",
                                           out] + common + [scene["test"]], pin, work)
        predict = phase(err, "classify")
        report, _, _ = run_child([tamrel, "eval", "--json", "-m", model] + common
                                 + [scene["test"], scene["test_truth"]], None, work)
    except Failed as failure:
        return {"available": True, "failed": f"status {failure.status}: {failure}"}
    report = json.loads(report)

    stem = os.path.splitext(os.path.basename(scene["test"]))[0]
    labels = read_labels(os.path.join(out, f"{stem}_labels.png"))
    truth = read_labels(scene["test_truth"])
    accuracy, mean_iou, _ = measures(truth, labels, interior_only=True)
    whole_accuracy, whole_iou, whole = measures(truth, labels, interior_only=False)
    # eval classifies every pixel as classify does; its figures must be those of the labels
    # classify wrote.
    agrees = (report["pixels"] == whole and abs(report["accuracy"] - whole_accuracy) < 1e-9
              and abs(report["mean_iou"] - whole_iou) < 1e-9)
    if not agrees:
        print(f"accuracy_benchmark: {scene['name']} seed {seed}: tamrel eval says accuracy "
              f"{report['accuracy']:.6f}, mean IoU {report['mean_iou']:.6f} over "
              f"{report['pixels']} pixels; classify's labels give {whole_accuracy:.6f}, "
              f"{whole_iou:.6f} over {whole}", file=sys.stderr)
    height, width = truth.shape
    pixels = width * height
    said = re.search(r"trained .* on (\d+) pixels", err_train)
    trained = int(said.group(1)) if said else (width - 2 * MARGIN) * (height - 2 * MARGIN)
    train_images = pixels * (3 + 2)
    classify_images = pixels * (3 + 1 + 3)  # the picture, the label and colour renderings
    shutil.rmtree(out, ignore_errors=True)
    return {"available": True, "accuracy": accuracy, "mean_iou": mean_iou,
            "eval_accuracy": report["accuracy"], "eval_mean_iou": report["mean_iou"],
            "eval_agrees": agrees, "fit": fit, "predict": predict,
            "fit_ns": fit * 1e9 / trained, "predict_ns": predict * 1e9 / pixels,
            "train_peak": train_peak, "classify_peak": classify_peak,
            "peak": max(train_peak, classify_peak),
            "beyond": max(train_peak - train_images / MIB, classify_peak - classify_images / MIB)}


def run_peer(peer, scene, seed, pin, work):
    output = os.path.join(work, f"{peer}_labels.png")
    request = {"peer": peer, "seed": seed, "image": scene["train"],
               "truth": scene["train_truth"], "test_image": scene["test"], "output": output}
    stdout, _, peak = run_child([sys.executable, os.path.abspath(__file__), "--worker",
                                 json.dumps(request)], pin, work)
    result = json.loads(stdout.strip().splitlines()[-1])
    truth = read_labels(scene["test_truth"])
    labels = read_labels(output)
    os.remove(output)
    accuracy, mean_iou, _ = measures(truth, labels, interior_only=True)
    height, width = truth.shape
    images = width * height * (3 + 1 + 3 + 1)  # both pictures, the truth, the labelling
    return dict(result, available=True, accuracy=accuracy, mean_iou=mean_iou,
                fit_ns=result["fit"] * 1e9 / result["trained"],
                predict_ns=result["predict"] * 1e9 / result["labelled"],
                peak=peak, beyond=peak - images / MIB)


# ---------------------------------------------------------------------------------------------
# Scenes, cores, tables.

def load_scenes(directory, size, names):
    """The scenes of DIR/scenes.json, made there first when it is missing."""
    listing = os.path.join(directory, "scenes.json")
    if not os.path.exists(listing):
        command = [sys.executable, os.path.join(ROOT, "scripts", "make-accuracy-scenes.py"),
                   directory, "--size", str(size)]
        if names:
            command += ["--scenes", ",".join(names)]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    with open(listing) as text:
        described = json.load(text)
    if described["size"] != size:
        sys.exit(f"accuracy_benchmark: the scenes of {directory} are {described['size']} "
                 f"pixels wide, not {size}")
    available = {scene["name"]: scene for scene in described["scenes"]}
    missing = [name for name in names or [] if name not in available]
    if missing:
        sys.exit(f"accuracy_benchmark: {directory} holds no scene {missing[0]}")
    scenes = []
    for name in names or list(available):
        scene = dict(available[name])
        for key in ("train", "train_truth", "test", "test_truth"):
            scene[key] = os.path.join(os.path.abspath(directory), scene[key])
        scenes.append(scene)
    return scenes, described["seed"]


def idle_core():
    """The core of this process's affinity mask that was idlest over half a second."""
    def idle():
        times = {}
        with open("/proc/stat") as stat:
            for line in stat:
                words = line.split()
                if words[0].startswith("cpu") and words[0] != "cpu":
                    times[int(words[0][3:])] = int(words[4]) + int(words[5])
        return times
    allowed = sorted(os.sched_getaffinity(0))
    before = idle()
    time.sleep(0.5)
    after = idle()
    return max(allowed, key=lambda core: (after.get(core, 0) - before.get(core, 0), -core))


def choose_core(requested):
    if shutil.which("taskset") is None:
        print("accuracy_benchmark: taskset not found: children are not pinned", file=sys.stderr)
        return None
    if requested == "idle":
        return idle_core()
    core = int(requested)
    if core not in os.sched_getaffinity(0):
        sys.exit(f"accuracy_benchmark: core {core} is not one this process may use")
    return core


def summarise(runs):
    """Mean and standard deviation of every figure over the seeds; the largest peak."""
    keys = ("accuracy", "mean_iou", "fit", "fit_ns", "predict", "predict_ns")
    summary = {}
    for key in keys:
        values = [run[key] for run in runs]
        summary[key] = (statistics.mean(values),
                        statistics.stdev(values) if len(values) > 1 else 0.0)
    summary["peak"] = max(run["peak"] for run in runs)
    summary["beyond"] = max(run["beyond"] for run in runs)
    return summary


def spread(pair, scale=1.0, digits=1):
    mean, deviation = pair
    return f"{mean * scale:.{digits}f} ± {deviation * scale:.{digits}f}"


def seconds(pair):
    mean, deviation = pair
    digits = 3 if mean < 1 else 2
    return f"{mean:.{digits}f} ± {deviation:.{digits}f}"


def table(rows, text=(0,)):
    """A markdown table of rows, the first the header; the columns of text left-aligned, the
    others (figures) right-aligned."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for number, row in enumerate(rows):
        cells = [c.ljust(w) if i in text else c.rjust(w)
                 for i, (c, w) in enumerate(zip(row, widths))]
        lines.append("| " + " | ".join(cells) + " |")
        if number == 0:
            lines.append("|" + "|".join("-" * (w + 2) if i in text else "-" * (w + 1) + ":"
                                        for i, w in enumerate(widths)) + "|")
    return "\n".join(lines)


def tool_names(variants, peers):
    return [f"tamrel {name}" for name in variants] + [PEERS[peer] for peer in peers]


def print_report(scenes, variants, peers, results, unavailable, failures, args, pin, about):
    pinning = "not pinned" if pin is None else f"pinned to core {pin}"
    interior = (args.size - 2 * MARGIN) ** 2
    print(f"scenes of {args.size} x {args.size} pixels, seeds 1 to {args.seeds}, one thread, "
          f"{pinning}; tamrel and the RandomForest train on the {interior} interior pixels, "
          f"skimage on all {args.size * args.size}")
    if about:
        alone = ", ".join(f"{PEERS[peer]} {mib:.0f} MiB" for peer, mib in about["imports"].items())
        print(f"peers: {about['versions']}; python with a peer's imports alone: {alone}" +
              (f"; skimage: {about['features']} features a pixel" if "features" in about else ""))
    print("accuracy and mean IoU in %: held out, over the test picture's interior pixels; "
          "mean ± standard deviation over the seeds; peak: the largest of the runs")
    for name, message in unavailable.items():
        print(f"tamrel {name} ({variants[name] or 'no options'}): {message}")
    for (scene, name), message in failures.items():
        print(f"tamrel {name} on {scene}: {message}")
    print()

    for scene in scenes:
        labels = len(scene["labels"])
        print(f"### {scene['name']}: {labels} labels "
              f"({', '.join(label['texture'] for label in scene['labels'])})\n")
        rows = [["tool", "accuracy %", "mean IoU %", "fit s", "fit ns/px", "predict s",
                 "predict ns/px", "peak MiB", "beyond images MiB"]]
        # Variants this build does not have are listed above, once.
        shown = {name: options for name, options in variants.items() if name not in unavailable}
        for tool in tool_names(shown, peers):
            s = results[scene["name"]].get(tool)
            if s is None:
                rows.append([tool, "failed"] + ["-"] * 7)
                continue
            rows.append([tool, spread(s["accuracy"], 100), spread(s["mean_iou"], 100),
                         seconds(s["fit"]), spread(s["fit_ns"], digits=0), seconds(s["predict"]),
                         spread(s["predict_ns"], digits=0), f"{s['peak']:.0f}",
                         f"{s['beyond']:.0f}"])
        print(table(rows))
        print()

    available = [name for name in variants if name not in unavailable]
    if not available or not peers:
        return
    print("### Summary: each tamrel variant against the best peer of the scene\n")
    print("Δ: the variant's accuracy minus the best peer's, in points; fit: how many times "
          "faster than the RandomForest on raw patches the variant fits; predict: the variant's "
          "predict ns/px over tamrel default's; memory: the variant's peak beyond the images.\n")
    rows = [["scene", "best peer", "its accuracy %", "variant", "accuracy %", "Δ points",
             "fit × faster than RF", "predict × default", "beyond images MiB"]]
    worst = {name: None for name in available}
    for scene in scenes:
        figures = results[scene["name"]]
        best = max((PEERS[peer] for peer in peers), key=lambda tool: figures[tool]["accuracy"][0])
        best_accuracy = figures[best]["accuracy"][0]
        forest = figures.get(PEERS["RandomForest"])
        default = figures.get("tamrel default")
        for name in available:
            s = figures.get(f"tamrel {name}")
            if s is None:
                rows.append([scene["name"], best, f"{best_accuracy * 100:.1f}", name, "failed"]
                            + ["-"] * 4)
                continue
            delta = (s["accuracy"][0] - best_accuracy) * 100
            faster = forest["fit"][0] / s["fit"][0] if forest else None
            slower = s["predict_ns"][0] / default["predict_ns"][0] if default else None
            rows.append([scene["name"], best, f"{best_accuracy * 100:.1f}", name,
                         f"{s['accuracy'][0] * 100:.1f}", f"{delta:+.1f}",
                         "-" if faster is None else f"{faster:.0f}",
                         "-" if slower is None else f"{slower:.2f}", f"{s['beyond']:.0f}"])
            w = worst[name]
            worst[name] = (delta, faster, slower, s["beyond"]) if w is None else (
                min(w[0], delta), None if faster is None else min(w[1], faster),
                None if slower is None else max(w[2], slower), max(w[3], s["beyond"]))
    print(table(rows, text=(0, 1, 3)))
    print()
    print("### Worst case over the scenes, against the targets of `--preset accurate`\n")
    rows = [["variant", "Δ points (≥ +5)", "fit × faster than RF (≥ 20)",
             "predict × default (≤ 4)", "beyond images MiB (≤ 128)", "targets met"]]
    for name in available:
        if worst[name] is None:
            continue
        delta, faster, slower, beyond = worst[name]
        met = [delta >= 5, faster is not None and faster >= 20,
               slower is not None and slower <= 4, beyond <= 128]
        rows.append([name, f"{delta:+.1f}", "-" if faster is None else f"{faster:.0f}",
                     "-" if slower is None else f"{slower:.2f}", f"{beyond:.0f}",
                     f"{sum(met)} of 4"])
    print(table(rows))


def parse_variant(text, parser):
    name, equals, options = text.partition("=")
    name = name.strip()
    if not name:
        parser.error(f"--variant {text!r}: give NAME=\"OPTIONS\" or a default variant's name")
    if not equals:
        if name not in DEFAULT_VARIANTS:
            parser.error(f"--variant {name}: not a default variant ({', '.join(DEFAULT_VARIANTS)}); "
                         "give its options as NAME=\"OPTIONS\"")
        options = DEFAULT_VARIANTS[name]
    return name, options


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scene-dir", help="directory of the scenes (made there if it has no "
                        "scenes.json; default: a temporary directory)")
    parser.add_argument("--size", type=int, default=512, help="side of the scenes (512)")
    parser.add_argument("--scenes", help="comma-separated scenes (default: all)")
    parser.add_argument("--seeds", type=int, default=3, help="seeds 1 to N per tool (3)")
    parser.add_argument("--variant", action="append", metavar='NAME="OPTIONS"',
                        help="a tamrel variant: a name and its train options (repeatable; "
                        "default: " + ", ".join(DEFAULT_VARIANTS) + ")")
    parser.add_argument("--peers", default=",".join(PEERS),
                        help="comma-separated peers, empty for none (%(default)s)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="tamrel's build directory")
    parser.add_argument("--cpu", default="idle", help="core to pin children to, or idle (the "
                        "idlest at the start)")
    parser.add_argument("--no-pin", action="store_true", help="do not pin children to a core")
    parser.add_argument("--json", help="also write every run and the means to this file")
    args = parser.parse_args()
    if args.seeds < 1:
        parser.error("--seeds must be at least 1")
    variants = dict(parse_variant(text, parser) for text in args.variant) if args.variant \
        else dict(DEFAULT_VARIANTS)
    peers = [peer for peer in args.peers.split(",") if peer]
    for peer in peers:
        if peer not in PEERS:
            parser.error(f"--peers: unknown peer {peer}; the peers are {', '.join(PEERS)}")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("accuracy_benchmark: no /usr/bin/time (GNU time measures the peaks); "
                 "bash scripts/install-deps.sh bench installs it")
    tamrel = os.path.join(os.path.abspath(args.build), "tamrel")
    if variants and not os.access(tamrel, os.X_OK):
        sys.exit(f"accuracy_benchmark: no {tamrel}; build it first (scripts/bench-accuracy.sh)")
    names = [name for name in args.scenes.split(",") if name] if args.scenes else None
    pin = None if args.no_pin else choose_core(args.cpu)

    with tempfile.TemporaryDirectory(prefix="tamrel-accuracy-") as work:
        scenes, _ = load_scenes(args.scene_dir or os.path.join(work, "scenes"), args.size, names)
        runs = {scene["name"]: {} for scene in scenes}
        unavailable = {}
        failures = {}
        about = {}
        for scene in scenes:
            for seed in range(1, args.seeds + 1):
                # Every tool in turn, for every seed: drift of the machine hits them alike.
                for name, options in variants.items():
                    if name in unavailable:
                        continue
                    if (scene["name"], name) in failures:
                        continue
                    result = run_tamrel(tamrel, shlex.split(options), scene, seed, pin, work)
                    if not result["available"]:
                        unavailable[name] = result["message"]
                        continue
                    if "failed" in result:
                        # The variant is left out of this scene, whatever its other seeds give.
                        failures[(scene["name"], name)] = f"seed {seed}: {result['failed']}"
                        runs[scene["name"]].pop(f"tamrel {name}", None)
                        continue
                    runs[scene["name"]].setdefault(f"tamrel {name}", []).append(result)
                for peer in peers:
                    result = run_peer(peer, scene, seed, pin, work)
                    about["versions"] = result["versions"]
                    imports = about.setdefault("imports", {})
                    imports[peer] = max(imports.get(peer, 0), result["imports_mib"])
                    if "features" in result:
                        about["features"] = result["features"]
                    runs[scene["name"]].setdefault(PEERS[peer], []).append(result)
                print(f"{scene['name']} seed {seed} done", file=sys.stderr)

    results = {scene: {tool: summarise(tool_runs) for tool, tool_runs in tools.items()}
               for scene, tools in runs.items()}
    disagreements = sum(not run["eval_agrees"] for tools in runs.values()
                        for tool, tool_runs in tools.items() if tool.startswith("tamrel")
                        for run in tool_runs)
    print_report(scenes, variants, peers, results, unavailable, failures, args, pin, about)
    checked = sum(len(tool_runs) for tools in runs.values() for tool, tool_runs in tools.items()
                  if tool.startswith("tamrel"))
    print(f"\ntamrel eval --json against the labels classify wrote, over every pixel: "
          f"{checked - disagreements} of {checked} runs agree")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"size": args.size, "seeds": args.seeds, "core": pin,
                       "variants": variants, "unavailable": unavailable, "peers": peers,
                       "runs": runs, "means": results}, out, indent=1)
            out.write("\n")
    if disagreements:
        sys.exit(1)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(json.loads(sys.argv[2]))
    else:
        main()
