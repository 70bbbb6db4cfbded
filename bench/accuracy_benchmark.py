#!/usr/bin/python3
"""Held-out accuracy of tamrel's training options against scikit-learn and scikit-image, on
the scenes of scripts/make-accuracy-scenes.py, trained densely and on scribbles.

Usage, from the repository's root (scripts/bench-accuracy.sh installs the packages, builds
tamrel and tamrel-channels, makes the scenes in a temporary directory and runs this with its
arguments):

    /usr/bin/python3 bench/accuracy_benchmark.py [--scene-dir DIR] [--size N] [--scenes A,B]
        [--regimes dense,scribbles] [--seeds N] [--variant NAME="OPTIONS"]... [--peers LIST]
        [--build DIR] [--jobs N] [--cpu C|idle] [--no-pin] [--json FILE] [--markdown]

Every scene has a training picture and a test picture cut from other parts of the source
pictures (texture collages in other layouts, or the other half of a photograph). Each tool
learns from SCENE_train.png and the labels of a regime and labels SCENE_test.png; the labels
it gives are compared with the test picture's dense truth. The regimes:

- dense: every pixel of the training picture labelled, 0 to K-1 (SCENE_train_truth.png),
  measured against SCENE_test_truth.png.
- scribbles: a few brush strokes per label on 2.5 to 5 % of the training picture, labels 1 to
  K and 0 for unlabelled (SCENE_train_scribbles.png), measured against the test truth shifted
  to 1 to K (SCENE_test_truth_shifted.png). tamrel trains with --ignore 0, scikit-image's
  fit_segmenter takes 0 as unlabelled itself, and the batch forests fit the scribbled pixels
  only.

The tools:

- tamrel variants: named sets of `train` options. `tamrel train --seed S --threads 1 --times
  OPTIONS` on the training pair (with --ignore 0 on scribbles), `tamrel classify --threads 1
  --times` on the test picture and `tamrel eval --json` on the test pair. Fit time is the
  `train` phase of train's --times, predict time the `classify` phase of classify's. Without
  --variant the variants are

      default            (no options: tamrel as it trains by default)
      multiscale         --features multiscale
      chosen             --split-candidates 16 --split-after 64
      preset             --preset accurate
      preset-40          --preset accurate --trees 40

  (the preset with twice its trees, to see what more trees buy), and
  `--variant NAME` alone picks one of those by name. A variant whose options this build does
  not know (train exits with status 2) is reported as not available; one that fails otherwise
  is reported as failed on that scene and regime, and the others go on.
- RandomForest: scikit-learn's RandomForestClassifier(n_estimators=10, max_depth=12, n_jobs=1)
  on the 507 values of the 13 x 13 x 3 patch of every labelled interior pixel of the training
  picture (tamrel's component layout, as bench/peer_comparison.py cuts them), predicting every
  interior pixel of the test picture.
- skimage: scikit-image's trainable segmentation as its gallery example does it:
  multiscale_basic_features(intensity, edges, texture, sigma 1 to 16) of every pixel and a
  RandomForestClassifier(n_estimators=50, max_depth=10, max_samples=0.05, n_jobs=1) fitted with
  skimage.future.fit_segmenter on every labelled pixel of the training picture,
  predict_segmenter on the test picture. The filters run on one thread (num_workers=1).
- ceiling: scikit-learn's RandomForestClassifier(n_estimators=100) fitted, in one batch, on
  the very channels that `tamrel train --features multiscale` (and so the preset) computes, read
  at the centre pixel: tamrel-channels (tools/channels) fits the channels' maps to the training
  picture as train does and writes the 72 channels of every pixel of both pictures; the forest
  fits the labelled interior pixels and predicts every pixel of the test picture. What a batch
  forest of full depth makes of those channels, without the patch around the pixel.

The peers' fit and predict times include computing their features (the float32 patch matrix,
the filter bank, the channels with tamrel-channels as a process of its own), as tamrel's
include reading its tests' values from the image; none includes reading or writing files
other than the channels'. ns/px divides by the pixels each tool trained on or labelled.

Accuracy and mean IoU are computed by this script, the same way for every tool, from the label
image each tool wrote, over the interior pixels of the test picture (those at least 6 pixels
from every border, the pixels that every tool labels): accuracy is the share of pixels whose
label is the truth's; IoU of a label is tp / (tp + fp + fn), and the mean is over the labels
present in the truth or in the labelling. For tamrel the same figures over every pixel are
checked against `tamrel eval --json`, which must agree.

Timing: with --jobs 1 (the default) every run is a child process pinned to one core (--cpu,
by default the one of this process's cores that was idlest over half a second at the start),
computing on one thread, and runs alternate: for every scene, regime and seed each tool runs
in turn, so that the machine's drift hits them alike. The ceiling's forest of 100 full-depth
trees then takes minutes a scene on one core. With --jobs N the runs go N at a time, unpinned,
longest first, the ceiling's fit and predict on up to 4 threads (counting as that many of the
N); accuracy does not depend on it (every seed gives the same model on any thread count), but
the times and peaks of runs that share the machine are not comparable, and the report says so.

Every run is started by GNU time (/usr/bin/time -f %M), whose figure is the child's own peak
resident size: a child forked from this interpreter would count this interpreter's pages until
it execs. "beyond the images" is the peak minus the decoded pictures and label images the
process holds: 3 bytes a pixel for a colour picture, 2 for a label image tamrel reads, 1 for a
label image it writes or that the peers hold, and the ceiling's 72 bytes a pixel of channels.

Figures are means over --seeds seeds (1 to N, default 3; tamrel's --seed, the peers'
random_state) with their standard deviation and their spread (the largest minus the smallest);
peak memory is the largest of the runs. --json writes every run and the means; --markdown
prints the tables of bench/accuracy_table.py (which reads that file) after the report.
Progress goes to standard error.
"""

import argparse
import importlib.util
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

# Debian's packages are what this needs: run by a python3 that lacks one of them (another
# python3 first on PATH), it runs itself again under Debian's /usr/bin/python3.
needs = ("cv2", "numpy", "sklearn", "skimage")
if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK) and any(
        importlib.util.find_spec(name) is None for name in needs):
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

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
    "preset": "--preset accurate",
    "preset-40": "--preset accurate --trees 40",
}
PEERS = {
    "RandomForest": "RandomForest on raw patches",
    "skimage": "skimage features + RandomForest",
    "ceiling": "ceiling: RandomForest(100) on tamrel's channels",
}
# The peers whose best accuracy a variant is measured against; the ceiling is a reference.
RIVALS = ("RandomForest", "skimage")
REGIMES = ("dense", "scribbles")
# Threads of the ceiling's forest when runs go in parallel.
CEILING_THREADS = 4
# Every child computes on one thread.
CHILD_ENV = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
                 OPENCV_FOR_THREADS_NUM="1")


# ---------------------------------------------------------------------------------------------
# Worker: one peer on one scene, regime and seed, in its own process. It writes the labels it
# gives the test picture as an 8-bit PNG (255 where it gives none) and prints one line of JSON.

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


def patch_rows(image, ys, xs, numpy):
    """The patches of the interior pixels (ys, xs) alone, laid out as patch_matrix's rows."""
    from numpy.lib.stride_tricks import sliding_window_view
    channels = image.shape[2]
    windows = sliding_window_view(image, (PATCH, PATCH), axis=(0, 1))
    return windows[ys - MARGIN, xs - MARGIN].reshape(-1, channels * PATCH * PATCH).astype(
        numpy.float32)


def interior_labels(truth):
    """The truth at every interior pixel, in the scan order of patch_matrix."""
    height, width = truth.shape
    return truth[MARGIN:height - MARGIN, MARGIN:width - MARGIN].T.ravel()


def labelled_interior(truth, ignore, numpy):
    """Rows and columns of the interior pixels that hold a label, in the scan order of
    patch_matrix (column by column, each top to bottom)."""
    height, width = truth.shape
    mask = numpy.zeros(truth.shape, bool)
    mask[MARGIN:height - MARGIN, MARGIN:width - MARGIN] = True
    if ignore is not None:
        mask &= truth != ignore
    xs, ys = numpy.nonzero(mask.T)
    return ys, xs


def worker(request):
    import resource
    import cv2
    import numpy as np
    import sklearn
    import sklearn.ensemble
    cv2.setNumThreads(1)
    # The interpreter with its imports alone, to tell it from what the data and the model take.
    imports = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    peer, seed, ignore = request["peer"], request["seed"], request["ignore"]
    truth = read_labels(request["truth"])
    height, width = read_labels(request["test_truth"]).shape
    result = {"imports_mib": imports, "versions": f"scikit-learn {sklearn.__version__}, "
                                                  f"numpy {np.__version__}"}

    if peer == "RandomForest":
        image = read_picture(request["image"])
        test_image = read_picture(request["test_image"])
        model = sklearn.ensemble.RandomForestClassifier(
            n_estimators=10, max_depth=12, n_jobs=1, random_state=seed)
        start = time.perf_counter()
        if ignore is None:
            features = patch_matrix(image, np)
            target = interior_labels(truth)
        else:
            ys, xs = labelled_interior(truth, ignore, np)
            features = patch_rows(image, ys, xs, np)
            target = truth[ys, xs]
        features_fit = time.perf_counter() - start
        if ignore is None:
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
    elif peer == "skimage":
        import skimage
        import skimage.feature
        import skimage.future
        image = read_picture(request["image"])
        test_image = read_picture(request["test_image"])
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
        # fit_segmenter trains on the pixels whose label is above 0: dense truths are labelled
        # one above their value, scribbles hold 0 where they are unlabelled already.
        given = truth.astype(np.int32) + 1 if ignore is None else truth.astype(np.int32)
        mark = time.perf_counter()
        skimage.future.fit_segmenter(given, features, model)
        fit = time.perf_counter() - mark
        trained = int(np.count_nonzero(given))
        del features
        start = time.perf_counter()
        features = features_of(test_image)
        features_predict = time.perf_counter() - start
        mark = time.perf_counter()
        predicted = skimage.future.predict_segmenter(features, model)
        predict = time.perf_counter() - mark
        labelled = predicted.size
        labels = (predicted - 1 if ignore is None else predicted).astype(np.uint8)
    else:
        model = sklearn.ensemble.RandomForestClassifier(
            n_estimators=100, n_jobs=request["threads"], random_state=seed)
        start = time.perf_counter()
        channels = np.load(request["train_channels"])
        ys, xs = labelled_interior(truth, ignore, np)
        features = channels[ys, xs]
        target = truth[ys, xs]
        del channels
        features_fit = time.perf_counter() - start + request["channels_seconds"][0]
        result["features"] = int(features.shape[1])
        mark = time.perf_counter()
        model.fit(features, target)
        fit = time.perf_counter() - mark
        trained = len(target)
        del features, target
        start = time.perf_counter()
        channels = np.load(request["test_channels"])
        features = channels.reshape(-1, channels.shape[2])
        features_predict = time.perf_counter() - start + request["channels_seconds"][1]
        mark = time.perf_counter()
        predicted = model.predict(features)
        predict = time.perf_counter() - mark
        labelled = len(predicted)
        labels = predicted.astype(np.uint8).reshape(channels.shape[:2])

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
    """Pixel accuracy, mean IoU and the pixel count of labels against truth, over the interior
    or every pixel, and the IoU of every label of the truth."""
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
    per_label = {int(k): float(tp[k] / (tp[k] + fp[k] + fn[k]))
                 for k in np.nonzero(confusion.sum(axis=1))[0]}
    return float(tp.sum() / t.size), float(iou.mean()), int(t.size), per_label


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


def run_tamrel(tamrel, options, scene, regime, seed, pin, work):
    """One tamrel variant on one scene and regime with one seed; a dict of figures."""
    files = scene["regimes"][regime]
    model = os.path.join(work, "model.rf")
    out = os.path.join(work, "out")
    common = ["--threads", "1", "--quiet"]
    ignore = [] if files["ignore"] is None else ["--ignore", str(files["ignore"])]
    try:
        # Not quiet: train says how many pixels it trained on.
        _, err, train_peak = run_child(
            [tamrel, "train", "--times", "--threads", "1", "--seed", str(seed), "-o", model]
            + ignore + options + [scene["train"], files["train_truth"]], pin, work)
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
                                 + [scene["test"], files["test_truth"]], None, work)
    except Failed as failure:
        return {"available": True, "failed": f"status {failure.status}: {failure}"}
    report = json.loads(report)

    stem = os.path.splitext(os.path.basename(scene["test"]))[0]
    labels = read_labels(os.path.join(out, f"{stem}_labels.png"))
    truth = read_labels(files["test_truth"])
    accuracy, mean_iou, _, per_label = measures(truth, labels, interior_only=True)
    whole_accuracy, whole_iou, whole, _ = measures(truth, labels, interior_only=False)
    # eval classifies every pixel as classify does; its figures must be those of the labels
    # classify wrote.
    agrees = (report["pixels"] == whole and abs(report["accuracy"] - whole_accuracy) < 1e-9
              and abs(report["mean_iou"] - whole_iou) < 1e-9)
    if not agrees:
        print(f"accuracy_benchmark: {scene['name']} {regime} seed {seed}: tamrel eval says "
              f"accuracy {report['accuracy']:.6f}, mean IoU {report['mean_iou']:.6f} over "
              f"{report['pixels']} pixels; classify's labels give {whole_accuracy:.6f}, "
              f"{whole_iou:.6f} over {whole}", file=sys.stderr)
    height, width = truth.shape
    pixels = width * height
    said = re.search(r"trained .* on (\d+) pixels", err_train)
    trained = int(said.group(1)) if said else (width - 2 * MARGIN) * (height - 2 * MARGIN)
    train_images = pixels * (3 + 2)
    classify_images = pixels * (3 + 1 + 3)  # the picture, the label and colour renderings
    shutil.rmtree(out, ignore_errors=True)
    return {"available": True, "seed": seed, "accuracy": accuracy, "mean_iou": mean_iou,
            "iou_per_label": per_label,
            "eval_accuracy": report["accuracy"], "eval_mean_iou": report["mean_iou"],
            "eval_agrees": agrees, "fit": fit, "predict": predict, "trained": trained,
            "fit_ns": fit * 1e9 / trained, "predict_ns": predict * 1e9 / pixels,
            "train_peak": train_peak, "classify_peak": classify_peak,
            "peak": max(train_peak, classify_peak),
            "beyond": max(train_peak - train_images / MIB, classify_peak - classify_images / MIB)}


def run_peer(peer, scene, regime, seed, pin, work, threads, channels):
    files = scene["regimes"][regime]
    output = os.path.join(work, f"{peer}_labels.png")
    request = {"peer": peer, "seed": seed, "image": scene["train"],
               "truth": files["train_truth"], "ignore": files["ignore"],
               "test_image": scene["test"], "test_truth": files["test_truth"],
               "output": output, "threads": threads}
    if peer == "ceiling":
        request.update(train_channels=channels["train"], test_channels=channels["test"],
                       channels_seconds=channels["seconds"])
    stdout, _, peak = run_child([sys.executable, os.path.abspath(__file__), "--worker",
                                 json.dumps(request)], pin, work)
    result = json.loads(stdout.strip().splitlines()[-1])
    truth = read_labels(files["test_truth"])
    labels = read_labels(output)
    os.remove(output)
    accuracy, mean_iou, _, per_label = measures(truth, labels, interior_only=True)
    height, width = truth.shape
    images = width * height * (3 + 1 + 3 + 1)  # both pictures, the truth, the labelling
    if peer == "ceiling":
        images = width * height * (72 + 1 + 1)  # the channels, the truth, the labelling
    return dict(result, available=True, seed=seed, accuracy=accuracy, mean_iou=mean_iou,
                iou_per_label=per_label,
                fit_ns=result["fit"] * 1e9 / result["trained"],
                predict_ns=result["predict"] * 1e9 / result["labelled"],
                peak=peak, beyond=peak - images / MIB)


def make_channels(channels_tool, scene, work):
    """The ceiling's channels of the scene's two pictures, fitted to the training picture, as
    .npy files; their paths and the seconds each took."""
    paths, seconds = {}, []
    for kind in ("train", "test"):
        path = os.path.join(work, f"{scene['name']}_{kind}_channels.npy")
        start = time.perf_counter()
        try:
            run_child([channels_tool, scene[kind], path, "--fit-from", scene["train"]], None,
                      work)
        except Failed as failure:
            sys.exit(f"accuracy_benchmark: tamrel-channels on {scene[kind]}: {failure}")
        seconds.append(time.perf_counter() - start)
        paths[kind] = path
    return dict(paths, seconds=seconds)


# ---------------------------------------------------------------------------------------------
# Scenes, cores, runs.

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
        sys.exit(f"accuracy_benchmark: the scenes of {directory} are made at size "
                 f"{described['size']}, not {size}")
    available = {scene["name"]: scene for scene in described["scenes"]}
    missing = [name for name in names or [] if name not in available]
    if missing:
        sys.exit(f"accuracy_benchmark: {directory} holds no scene {missing[0]}")
    scenes = []
    for name in names or list(available):
        scene = dict(available[name])
        if "regimes" not in scene:
            sys.exit(f"accuracy_benchmark: {listing} was made by an older "
                     "make-accuracy-scenes.py, without scribbles; make the scenes again")
        here = os.path.abspath(directory)
        for key in ("train", "test"):
            scene[key] = os.path.join(here, scene[key])
        scene["regimes"] = {
            regime: dict(files, train_truth=os.path.join(here, files["train_truth"]),
                         test_truth=os.path.join(here, files["test_truth"]))
            for regime, files in scene["regimes"].items()}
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


class Task:
    """One run: a tool on a scene, regime and seed."""

    def __init__(self, scene, regime, seed, tool, options=None):
        self.scene, self.regime, self.seed, self.tool, self.options = \
            scene, regime, seed, tool, options

    @property
    def key(self):
        return tool_key(self.tool, self.options is not None)

    def cost(self):
        """A rough order of the run's length, so that parallel runs start the longest first
        and the last runs to finish are short ones."""
        dense = self.regime == "dense"
        pixels = self.scene["size"][0] * self.scene["size"][1]
        per_tool = {"ceiling": 60.0 if dense else 1.5, "RandomForest": 12.0 if dense else 3.0,
                    "skimage": 5.0}
        return pixels * per_tool.get(self.tool, 1.0 if self.options is None else 1.0)


def tool_key(tool, is_variant):
    return f"tamrel {tool}" if is_variant else tool


class Runner:
    """Runs the tasks, one at a time pinned to a core, or --jobs at a time; records results,
    failures and variants this build does not have, and reports progress on stderr."""

    def __init__(self, args, tamrel, variants, pin, work):
        self.args, self.tamrel, self.variants, self.pin, self.work = \
            args, tamrel, variants, pin, work
        self.runs = {}
        self.unavailable = {}
        self.failures = {}
        self.about = {}
        self.channels = {}
        self.done = 0
        self.total = 0
        self.start = time.monotonic()
        self.lock = threading.Lock()

    def skipped(self, task):
        if task.options is None:
            return False
        return (task.tool in self.unavailable
                or (task.scene["name"], task.regime, task.tool) in self.failures)

    def ceiling_threads(self):
        return min(CEILING_THREADS, self.args.jobs)

    def threads_of(self, task):
        return self.ceiling_threads() if task.tool == "ceiling" else 1

    def execute(self, task):
        """Runs one task in a directory of its own; its result."""
        work = tempfile.mkdtemp(prefix="run-", dir=self.work)
        try:
            if task.options is not None:
                return run_tamrel(self.tamrel, shlex.split(task.options), task.scene,
                                  task.regime, task.seed, self.pin, work)
            try:
                return run_peer(task.tool, task.scene, task.regime, task.seed, self.pin, work,
                                self.threads_of(task), self.channels.get(task.scene["name"]))
            except Failed as failure:
                return {"available": True, "failed": f"status {failure.status}: {failure}"}
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def record(self, task, result, seconds):
        with self.lock:
            self.done += 1
            scene, regime = task.scene["name"], task.regime
            where = f"{scene} {regime} seed {task.seed} {task.key}"
            if not result["available"]:
                self.unavailable[task.tool] = result["message"]
                note = result["message"]
            elif "failed" in result:
                # The tool is left out of this scene and regime, whatever its other seeds give.
                self.failures[(scene, regime, task.tool)] = f"seed {task.seed}: {result['failed']}"
                self.runs[scene][regime].pop(task.key, None)
                note = f"failed: {result['failed']}"
            elif (scene, regime, task.tool) in self.failures:
                note = "left out (another seed failed)"
            else:
                self.runs[scene][regime].setdefault(task.key, []).append(result)
                if "versions" in result:
                    self.about["versions"] = result["versions"]
                    imports = self.about.setdefault("imports", {})
                    imports[task.tool] = max(imports.get(task.tool, 0), result["imports_mib"])
                    if task.tool == "skimage":
                        self.about["features"] = result["features"]
                note = f"accuracy {100 * result['accuracy']:.1f} %"
            elapsed = time.monotonic() - self.start
            print(f"[{self.done}/{self.total} {elapsed / 60:.1f} min] {where}: {note} "
                  f"({seconds:.1f} s)", file=sys.stderr, flush=True)

    def prepare(self, scenes, peers):
        for scene in scenes:
            self.runs[scene["name"]] = {regime: {} for regime in self.args.regimes}
        if "ceiling" in peers:
            tool = os.path.join(os.path.abspath(self.args.build), "tools", "channels",
                                "tamrel-channels")
            if not os.access(tool, os.X_OK):
                sys.exit(f"accuracy_benchmark: no {tool}; build the tamrel-channels target "
                         "(scripts/bench-accuracy.sh builds it), or leave out the ceiling")
            directory = os.path.join(self.work, "channels")
            os.makedirs(directory, exist_ok=True)
            with ThreadPoolExecutor(max_workers=self.args.jobs) as pool:
                made = pool.map(lambda scene: make_channels(tool, scene, directory), scenes)
                for scene, channels in zip(scenes, made):
                    self.channels[scene["name"]] = channels
            print(f"channels of {len(scenes)} scenes made", file=sys.stderr, flush=True)

    def run(self, tasks):
        self.total = len(tasks)
        if self.args.jobs == 1:
            # One at a time, in the alternating order given.
            for task in tasks:
                if self.skipped(task):
                    self.total -= 1
                    continue
                mark = time.monotonic()
                self.record(task, self.execute(task), time.monotonic() - mark)
            return
        # The longest first; a run of several threads waits until that many slots are free,
        # and shorter runs fill the slots meanwhile.
        pending = sorted(tasks, key=lambda task: -task.cost())
        free = self.args.jobs
        running = {}
        with ThreadPoolExecutor(max_workers=self.args.jobs) as pool:
            while pending or running:
                index = 0
                while index < len(pending) and free > 0:
                    task = pending[index]
                    if self.skipped(task):
                        pending.pop(index)
                        with self.lock:
                            self.total -= 1
                        continue
                    threads = self.threads_of(task)
                    if threads > free:
                        index += 1
                        continue
                    pending.pop(index)
                    free -= threads
                    running[pool.submit(self.timed, task)] = (task, threads)
                finished, _ = wait(running, return_when=FIRST_COMPLETED)
                for future in finished:
                    task, threads = running.pop(future)
                    free += threads
                    result, seconds = future.result()
                    self.record(task, result, seconds)

    def timed(self, task):
        mark = time.monotonic()
        result = self.execute(task)
        return result, time.monotonic() - mark


# ---------------------------------------------------------------------------------------------
# Figures and the report.

def summarise(runs):
    """Mean and standard deviation of every figure over the seeds, the spread of accuracy and
    mean IoU (the largest minus the smallest) and the largest peak."""
    keys = ("accuracy", "mean_iou", "fit", "fit_ns", "predict", "predict_ns")
    summary = {}
    for key in keys:
        values = [run[key] for run in runs]
        summary[key] = (statistics.mean(values),
                        statistics.stdev(values) if len(values) > 1 else 0.0)
    for key in ("accuracy", "mean_iou"):
        values = [run[key] for run in runs]
        summary[key + "_spread"] = max(values) - min(values)
    summary["seeds"] = len(runs)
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
    return [f"tamrel {name}" for name in variants] + list(peers)


def display(tool):
    return PEERS.get(tool, tool)


def print_report(scenes, variants, peers, results, runner, args, pin, elapsed):
    unavailable, failures, about = runner.unavailable, runner.failures, runner.about
    if args.jobs == 1:
        how = "one run at a time, " + ("not pinned" if pin is None else f"pinned to core {pin}")
    else:
        how = (f"{args.jobs} runs at a time, not pinned: times and peaks of runs that shared "
               "the machine, not comparable")
    threads = "one thread"
    if "ceiling" in peers and runner.ceiling_threads() > 1:
        threads += f" (the ceiling's forest on {runner.ceiling_threads()})"
    print(f"{len(scenes)} scenes (texture scenes {args.size} x {args.size}), regimes "
          f"{', '.join(args.regimes)}, seeds 1 to {args.seeds}, every run on {threads}, {how}; "
          f"{elapsed / 60:.1f} minutes in all")
    if about:
        alone = ", ".join(f"{display(peer)} {mib:.0f} MiB"
                          for peer, mib in about.get("imports", {}).items())
        print(f"peers: {about.get('versions')}; python with a peer's imports alone: {alone}" +
              (f"; skimage: {about['features']} features a pixel" if "features" in about else ""))
    print("accuracy and mean IoU in %: held out, over the test picture's interior pixels; "
          "mean ± standard deviation over the seeds, and their spread (largest − smallest); "
          "peak: the largest of the runs")
    for name, message in unavailable.items():
        print(f"tamrel {name} ({variants[name] or 'no options'}): {message}")
    for (scene, regime, name), message in failures.items():
        print(f"{tool_key(name, name in variants)} on {scene} {regime}: {message}")
    print()

    shown = {name: options for name, options in variants.items() if name not in unavailable}
    for scene in scenes:
        labels = len(scene["labels"])
        height, width = scene["size"]
        for regime in args.regimes:
            extra = ""
            if regime == "scribbles":
                extra = f", {100 * scene['regimes'][regime]['scribbled']:.1f} % scribbled"
            print(f"### {scene['name']} {regime}: {labels} labels "
                  f"({', '.join(label['name'] for label in scene['labels'])}), "
                  f"{width} x {height}{extra}\n")
            rows = [["tool", "accuracy %", "spread", "mean IoU %", "spread", "fit s",
                     "fit ns/px", "predict s", "predict ns/px", "peak MiB",
                     "beyond images MiB"]]
            for tool in tool_names(shown, peers):
                s = results[scene["name"]][regime].get(tool)
                if s is None:
                    rows.append([display(tool), "failed"] + ["-"] * 9)
                    continue
                rows.append([display(tool), spread(s["accuracy"], 100),
                             f"{100 * s['accuracy_spread']:.1f}", spread(s["mean_iou"], 100),
                             f"{100 * s['mean_iou_spread']:.1f}", seconds(s["fit"]),
                             spread(s["fit_ns"], digits=0), seconds(s["predict"]),
                             spread(s["predict_ns"], digits=0), f"{s['peak']:.0f}",
                             f"{s['beyond']:.0f}"])
            print(table(rows))
            print()

    available = [name for name in variants if name not in unavailable]
    rivals = [peer for peer in peers if peer in RIVALS]
    if not available or not rivals:
        return
    for regime in args.regimes:
        print(f"### Summary, {regime}: each tamrel variant against the best peer of the scene\n")
        print("Δ: the variant's accuracy minus the best peer's (RandomForest or skimage), in "
              "points; fit: how many times faster than the RandomForest on raw patches the "
              "variant fits; predict: the variant's predict ns/px over tamrel default's; "
              "memory: the variant's peak beyond the images.\n")
        rows = [["scene", "best peer", "its accuracy %", "variant", "accuracy %", "Δ points",
                 "fit × faster than RF", "predict × default", "beyond images MiB"]]
        worst = {name: None for name in available}
        for scene in scenes:
            figures = results[scene["name"]][regime]
            present = [peer for peer in rivals if peer in figures]
            if not present:
                continue
            best = max(present, key=lambda tool: figures[tool]["accuracy"][0])
            best_accuracy = figures[best]["accuracy"][0]
            forest = figures.get("RandomForest")
            default = figures.get("tamrel default")
            for name in available:
                s = figures.get(f"tamrel {name}")
                if s is None:
                    rows.append([scene["name"], display(best), f"{best_accuracy * 100:.1f}", name,
                                 "failed"] + ["-"] * 4)
                    continue
                delta = (s["accuracy"][0] - best_accuracy) * 100
                faster = forest["fit"][0] / s["fit"][0] if forest else None
                slower = s["predict_ns"][0] / default["predict_ns"][0] if default else None
                rows.append([scene["name"], display(best), f"{best_accuracy * 100:.1f}", name,
                             f"{s['accuracy'][0] * 100:.1f}", f"{delta:+.1f}",
                             "-" if faster is None else f"{faster:.0f}",
                             "-" if slower is None else f"{slower:.2f}", f"{s['beyond']:.0f}"])
                w = worst[name]
                worst[name] = (delta, faster, slower, s["beyond"]) if w is None else (
                    min(w[0], delta), None if faster is None or w[1] is None else min(w[1], faster),
                    None if slower is None or w[2] is None else max(w[2], slower),
                    max(w[3], s["beyond"]))
        print(table(rows, text=(0, 1, 3)))
        print()
        print(f"### Worst case over the scenes, {regime}, against the targets of "
              "`--preset accurate`" + ("" if args.jobs == 1 else
                                       " (times of parallel runs: indicative only)") + "\n")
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
        print()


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


def tasks_in_order(scenes, regimes, seeds, variants, peers):
    """Every run, in the alternating order of one-at-a-time runs: for every scene, regime and
    seed, each tool in turn, so that the machine's drift hits them alike."""
    tasks = []
    for scene in scenes:
        for regime in regimes:
            for seed in range(1, seeds + 1):
                tasks += [Task(scene, regime, seed, name, options)
                          for name, options in variants.items()]
                tasks += [Task(scene, regime, seed, peer) for peer in peers]
    return tasks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scene-dir", help="directory of the scenes (made there if it has no "
                        "scenes.json; default: a temporary directory)")
    parser.add_argument("--size", type=int, default=512, help="side of the texture scenes; "
                        "object scenes at size / 512 of their pictures (512)")
    parser.add_argument("--scenes", help="comma-separated scenes (default: all)")
    parser.add_argument("--regimes", default=",".join(REGIMES),
                        help="comma-separated regimes (%(default)s)")
    parser.add_argument("--seeds", type=int, default=3, help="seeds 1 to N per tool (3)")
    parser.add_argument("--variant", action="append", metavar='NAME="OPTIONS"',
                        help="a tamrel variant: a name and its train options (repeatable; "
                        "default: " + ", ".join(DEFAULT_VARIANTS) + ")")
    parser.add_argument("--peers", default=",".join(PEERS),
                        help="comma-separated peers, empty for none (%(default)s)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="tamrel's build directory")
    parser.add_argument("--jobs", type=int, default=1, help="runs at a time; above 1 they are "
                        "not pinned and their times not comparable (1)")
    parser.add_argument("--cpu", default="idle", help="core to pin children to with --jobs 1, "
                        "or idle (the idlest at the start)")
    parser.add_argument("--no-pin", action="store_true", help="do not pin children to a core")
    parser.add_argument("--json", help="also write every run and the means to this file")
    parser.add_argument("--markdown", action="store_true",
                        help="print the tables of bench/accuracy_table.py after the report")
    args = parser.parse_args()
    if args.seeds < 1:
        parser.error("--seeds must be at least 1")
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    args.regimes = [regime for regime in args.regimes.split(",") if regime]
    for regime in args.regimes:
        if regime not in REGIMES:
            parser.error(f"--regimes: unknown regime {regime}; the regimes are "
                         f"{', '.join(REGIMES)}")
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
    pin = None if args.no_pin or args.jobs > 1 else choose_core(args.cpu)

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tamrel-accuracy-") as work:
        scenes, _ = load_scenes(args.scene_dir or os.path.join(work, "scenes"), args.size, names)
        runner = Runner(args, tamrel, variants, pin, work)
        runner.prepare(scenes, peers)
        runner.run(tasks_in_order(scenes, args.regimes, args.seeds, variants, peers))
    elapsed = time.monotonic() - started

    runs = runner.runs
    # Runs in the order of their seeds, whichever finished first.
    for regimes in runs.values():
        for tools in regimes.values():
            for tool_runs in tools.values():
                tool_runs.sort(key=lambda run: run["seed"])
    results = {scene: {regime: {tool: summarise(tool_runs) for tool, tool_runs in tools.items()}
                       for regime, tools in regimes.items()}
               for scene, regimes in runs.items()}
    tamrel_runs = [run for regimes in runs.values() for tools in regimes.values()
                   for tool, tool_runs in tools.items() if tool.startswith("tamrel ")
                   for run in tool_runs]
    disagreements = sum(not run["eval_agrees"] for run in tamrel_runs)
    print_report(scenes, variants, peers, results, runner, args, pin, elapsed)
    print(f"tamrel eval --json against the labels classify wrote, over every pixel: "
          f"{len(tamrel_runs) - disagreements} of {len(tamrel_runs)} runs agree")
    data = {"size": args.size, "seeds": args.seeds, "jobs": args.jobs, "core": pin,
            "timing": "one run at a time, pinned" if args.jobs == 1 and pin is not None else
                      "one run at a time, not pinned" if args.jobs == 1 else
                      f"{args.jobs} runs at a time: times not comparable",
            "elapsed_seconds": elapsed, "regimes": args.regimes, "variants": variants,
            "unavailable": runner.unavailable, "peers": peers,
            "peer_names": {peer: PEERS[peer] for peer in peers}, "rivals": list(RIVALS),
            "failures": [{"scene": scene, "regime": regime, "tool": tool, "message": message}
                         for (scene, regime, tool), message in runner.failures.items()],
            "about": runner.about,
            "scenes": [{"name": scene["name"], "kind": scene["kind"], "size": scene["size"],
                        "labels": [label["name"] for label in scene["labels"]],
                        "scribbled": scene["regimes"]["scribbles"]["scribbled"]}
                       for scene in scenes],
            "runs": runs, "means": results}
    if args.json:
        with open(args.json, "w") as out:
            json.dump(data, out, indent=1)
            out.write("\n")
    if args.markdown:
        from accuracy_table import markdown
        print()
        print(markdown(json.loads(json.dumps(data))))
    if disagreements:
        sys.exit(1)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(json.loads(sys.argv[2]))
    else:
        main()
