"""partial_fit learns on exactly as `tamrel train --resume` does: A then B is the model of train
on A and train --resume on B byte for byte, and for random tests also the model of one fit on A
and B but for the count of sittings. (Chosen splits visit the samples of one fit in an order
shuffled over all its pairs, which two fits cannot share.)"""

import numpy as np
import pytest

from conftest import scene, scribbles, write_png
import tamrel

GROWTHS = {
    "random tests": dict(),
    "chosen splits and bagging, leaves still growing between sittings":
        dict(split_candidates=6, split_after=40, bagging=True),
    "multiscale features": dict(features="multiscale", patch=7, trees=4),
}


def pair(seed):
    image, truth = scene(seed=seed)
    return image, scribbles(truth, seed=seed + 1)


@pytest.mark.parametrize("growth", GROWTHS.values(), ids=GROWTHS.keys())
def test_a_then_b_is_one_fit_on_both(growth, tmp_path, run_tamrel):
    (a, a_labels), (b, b_labels) = pair(1), pair(2)
    # Labels of B beyond those of A grow the label count, as one training would.
    b_labels = np.where(b_labels == 3, 4, b_labels).astype(np.uint8)

    parameters = dict(seed=7, ignore=0, **growth)
    stepwise = tamrel.PixelClassifier(threads=3, **parameters)
    assert stepwise.partial_fit(a, a_labels) is stepwise
    assert stepwise.info()["sittings"] == 1
    stepwise.partial_fit(b, b_labels)
    stepwise.save(tmp_path / "stepwise.model")
    at_once = tamrel.PixelClassifier(threads=1, **parameters).fit([a, b], [a_labels, b_labels])
    at_once.save(tmp_path / "at_once.model")

    stepwise_bytes = (tmp_path / "stepwise.model").read_bytes()
    assert b'"sittings":2' in stepwise_bytes
    one_fit = (stepwise_bytes.replace(b'"sittings":2', b'"sittings":1')
               == (tmp_path / "at_once.model").read_bytes())
    assert one_fit == ("split_candidates" not in growth)
    np.testing.assert_array_equal(stepwise.classes_, [1, 2, 3, 4])

    for name, (image, labels) in {"a": (a, a_labels), "b": (b, b_labels)}.items():
        write_png(tmp_path / f"{name}.png", image)
        write_png(tmp_path / f"{name}_labels.png", labels)
    options = ["--seed", 7, "--ignore", 0]
    for name, value in growth.items():
        options += ["--" + name.replace("_", "-")] + ([] if value is True else [value])
    run_tamrel("train", "-q", "-o", "a.model", *options, "a.png", "a_labels.png")
    run_tamrel("train", "-q", "--resume", "a.model", "-o", "ab.model", "b.png", "b_labels.png")
    assert stepwise_bytes == (tmp_path / "ab.model").read_bytes()


def test_partial_fit_goes_on_from_a_loaded_model(tmp_path, run_tamrel):
    (a, a_labels), (b, b_labels) = pair(3), pair(4)
    write_png(tmp_path / "a.png", a)
    write_png(tmp_path / "a_labels.png", a_labels)
    write_png(tmp_path / "b.png", b)
    write_png(tmp_path / "b_labels.png", b_labels)
    run_tamrel("train", "-q", "-o", "a.model", "--ignore", 0, "--trees", 6, "--depth", 9,
               "a.png", "a_labels.png")
    run_tamrel("train", "-q", "--resume", "a.model", "-o", "ab.model", "b.png", "b_labels.png")
    loaded = tamrel.PixelClassifier.load(tmp_path / "a.model")
    loaded.partial_fit(b, b_labels).save(tmp_path / "python.model")
    assert (tmp_path / "python.model").read_bytes() == (tmp_path / "ab.model").read_bytes()
