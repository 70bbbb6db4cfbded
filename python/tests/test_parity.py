"""Parity with the command line: a model trained from arrays with a seed is byte for byte the
model `tamrel train` writes from the same pixels in PNG files (colour as RGB, as the files hold
it), for any number of threads, and classifying with it gives classify's labels, probabilities
and uncertainty."""

import contextlib

import numpy as np
import pytest

from conftest import read_float_pages, read_png, scene, scribbles, write_png
import tamrel


def option_words(parameters):
    """The command line's options for the estimator's parameters."""
    words = []
    for name, value in parameters.items():
        option = "--" + name.replace("_", "-")
        if value is True:
            words.append(option)
        elif name != "threads":
            words += [option, str(value)]
    return words


def striding(image):
    """The image as a view of every other column of a wider array, the channels reversed twice
    over: no axis in one run of samples."""
    wide = np.zeros((image.shape[0], image.shape[1] * 2) + image.shape[2:], image.dtype)
    wide[:, ::2] = image[:, :, ::-1] if image.ndim == 3 else image
    view = wide[:, ::2]
    return view[:, :, ::-1] if image.ndim == 3 else view


def within_wider_rows(array):
    """The array as the left part of a wider one: rows in one run each, a step apart that is
    longer than a row, which the library reads in place."""
    wide = np.zeros((array.shape[0], array.shape[1] + 13) + array.shape[2:], array.dtype)
    wide[:, :array.shape[1]] = array
    return wide[:, :array.shape[1]]


CASES = {
    "colour, random tests": dict(channels=3, parameters=dict(threads=1)),
    "colour, the accurate preset": dict(channels=3, parameters=dict(preset="accurate", threads=4)),
    "chosen splits and bagging": dict(
        channels=3, parameters=dict(trees=4, depth=8, split_candidates=8, split_after=16,
                                    bagging=True, threads=3)),
    "grey of 16-bit samples": dict(channels=1, dtype=np.uint16, parameters=dict(threads=2)),
    "grey of 16-bit samples, multiscale": dict(
        channels=1, dtype=np.uint16, parameters=dict(features="multiscale", patch=5)),
    "colour and alpha, the alpha dropped": dict(channels=4, parameters=dict(trees=3)),
    "grey and alpha, the alpha dropped": dict(channels=2, parameters=dict(trees=3)),
    "two pairs": dict(channels=3, pairs=2, parameters=dict(trees=5, patch=9)),
    "strided views and labels of int64": dict(channels=3, strided=True,
                                             parameters=dict(trees=5, threads=2)),
    "grey rows and labels within wider arrays, read in place": dict(
        channels=1, wider=True, parameters=dict(trees=5, threads=2)),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_arrays_train_and_classify_as_the_command_line(case, tmp_path, run_tamrel):
    dtype = case.get("dtype", np.uint8)
    images, labels, files = [], [], []
    for i in range(case.get("pairs", 1)):
        image, truth = scene(channels=case["channels"], seed=10 + i, dtype=dtype)
        marks = scribbles(truth, seed=20 + i)
        write_png(tmp_path / f"image{i}.png", image)
        write_png(tmp_path / f"labels{i}.png", marks)
        files += [f"image{i}.png", f"labels{i}.png"]
        if case.get("strided"):
            image, marks = striding(image), marks.astype(np.int64)
        if case.get("wider"):
            image, marks = within_wider_rows(image), within_wider_rows(marks)
        images.append(image)
        labels.append(marks)
    parameters = case["parameters"]
    run_tamrel("train", "-q", "-o", "cli.model", "--seed", 5, "--ignore", 0,
               *option_words(parameters), *files)

    classifier = tamrel.PixelClassifier(seed=5, ignore=0, **parameters)
    warns = (pytest.warns(UserWarning, match="alpha channel is dropped")
             if case["channels"] in (2, 4) else contextlib.nullcontext())
    with warns:
        classifier.fit(images if len(images) > 1 else images[0],
                       labels if len(labels) > 1 else labels[0])
    classifier.save(tmp_path / "python.model")
    assert (tmp_path / "python.model").read_bytes() == (tmp_path / "cli.model").read_bytes()

    other, _ = scene(channels=case["channels"], seed=30, dtype=dtype)
    write_png(tmp_path / "other.png", other)
    run_tamrel("classify", "-q", "-m", "cli.model", "-o", "out", "--probabilities",
               "--uncertainty", "other.png")
    out = tmp_path / "out"
    if case.get("strided"):
        other = striding(other)
    if case.get("wider"):
        other = within_wider_rows(other)
    assert np.array_equal(classifier.predict(other), read_png(out / "other_labels.png"))
    pages = read_float_pages(out / "other_probabilities.tif")
    assert np.array_equal(classifier.predict_proba(other), pages[:, :, classifier.classes_])
    assert np.array_equal(classifier.uncertainty(other), read_png(out / "other_uncertainty.png"))


def test_a_model_of_the_command_line_classifies_as_the_command_line(tmp_path, run_tamrel):
    image, truth = scene(seed=3)
    write_png(tmp_path / "image.png", image)
    write_png(tmp_path / "labels.png", scribbles(truth))
    run_tamrel("train", "-q", "-o", "cli.model", "--ignore", 0, "--split-candidates", 6,
               "--split-after", 20, "image.png", "labels.png")
    run_tamrel("classify", "-q", "-m", "cli.model", "-o", "out", "image.png")
    loaded = tamrel.PixelClassifier.load(tmp_path / "cli.model")
    for threads in (1, 5):
        loaded.set_params(threads=threads)
        assert np.array_equal(loaded.predict(image), read_png(tmp_path / "out/image_labels.png"))
