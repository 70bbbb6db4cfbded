"""The estimator in scikit-learn's manner: parameters that get_params, set_params and clone
serve, the model files of the command line saved and loaded, info() as `tamrel info --json`
prints it, and pickling."""

import json
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from conftest import scene, scribbles, write_png
import tamrel

IMAGE, TRUTH = scene(seed=8)
LABELS = scribbles(TRUTH)
PARAMETERS = dict(trees=4, depth=9, patch=7, features="multiscale", split_candidates=5,
                  split_after=30, bagging=True, preset=None, seed=11, threads=2, ignore=0)


def test_parameters_are_stored_as_given_and_clone_copies_them():
    defaults = tamrel.PixelClassifier()
    assert defaults.get_params() == dict(
        trees=10, depth=12, patch=13, features="patch", split_candidates=None,
        split_after=None, bagging=False, preset=None, seed=None, threads=None, ignore=None)
    assert {name: defaults.get_params()[name] for name in tamrel._native.DEFAULTS
            if name != "split_after"} == {name: value for name, value in
                                          tamrel._native.DEFAULTS.items() if name != "split_after"}
    # Stored as given, even when fit would refuse them.
    odd = tamrel.PixelClassifier(trees="many")
    assert odd.trees == "many"

    estimator = tamrel.PixelClassifier(**PARAMETERS)
    assert estimator.get_params() == PARAMETERS
    assert estimator.set_params(trees=6, seed=12) is estimator
    assert estimator.get_params()["trees"] == 6 and estimator.seed == 12
    assert repr(estimator).startswith("PixelClassifier(trees=6, depth=9, patch=7")

    estimator.fit(IMAGE, LABELS)
    copy = clone(estimator)
    assert copy.get_params() == estimator.get_params()
    assert not hasattr(copy, "classes_")
    with pytest.raises(tamrel.NotFittedError):
        copy.predict(IMAGE)
    # The same parameters and seed train the same model.
    assert copy.fit(IMAGE, LABELS)._model.to_bytes() == estimator._model.to_bytes()


def test_classes_are_the_trained_labels_and_the_outputs_have_the_image_shape():
    labels = np.where(LABELS == 2, 7, LABELS).astype(np.uint8)
    estimator = tamrel.PixelClassifier(trees=3, seed=1, ignore=0).fit(IMAGE, labels)
    np.testing.assert_array_equal(estimator.classes_, [1, 3, 7])
    predicted = estimator.predict(IMAGE)
    assert predicted.dtype == np.uint8 and predicted.shape == IMAGE.shape[:2]
    assert set(np.unique(predicted)) <= {1, 3, 7}
    probabilities = estimator.predict_proba(IMAGE)
    assert probabilities.dtype == np.float32 and probabilities.shape == IMAGE.shape[:2] + (3,)
    # An ignored label gets no probability: the trained labels' planes sum to 1.
    np.testing.assert_allclose(probabilities.sum(axis=2), 1.0, atol=1e-5)
    # Planes one after another, handed over without a copy.
    assert probabilities.strides == (IMAGE.shape[1] * 4, 4, IMAGE.shape[0] * IMAGE.shape[1] * 4)
    uncertainty = estimator.uncertainty(IMAGE)
    assert uncertainty.dtype == np.uint8 and uncertainty.shape == IMAGE.shape[:2]


def test_save_and_load_the_command_lines_model_files(tmp_path, run_tamrel):
    estimator = tamrel.PixelClassifier(**PARAMETERS).fit(IMAGE, LABELS)
    estimator.save(tmp_path / "python.model")
    loaded = tamrel.PixelClassifier.load(str(tmp_path / "python.model"))
    expected = dict(PARAMETERS, threads=None)
    assert loaded.get_params() == expected
    np.testing.assert_array_equal(loaded.classes_, estimator.classes_)
    assert np.array_equal(loaded.predict_proba(IMAGE), estimator.predict_proba(IMAGE))
    loaded.save(tmp_path / "again.model")
    assert (tmp_path / "again.model").read_bytes() == (tmp_path / "python.model").read_bytes()
    # A fit of the loaded model's parameters is that model again.
    assert clone(loaded).fit(IMAGE, LABELS)._model.to_bytes() == estimator._model.to_bytes()

    info = run_tamrel("info", "--json", "python.model").stdout
    assert estimator.info() == json.loads(info)
    # Pixels at least patch // 2 = 3 from every border are trained.
    assert loaded.info()["samples"] == int(np.count_nonzero(LABELS[3:-3, 3:-3]))

    # The forest file of the two-image run loads as a model of 13 x 13 colour patches.
    write_png(tmp_path / "truth.png", np.dstack([TRUTH] * 3))
    write_png(tmp_path / "image.png", IMAGE)
    run_tamrel("image.png", "truth.png")
    forest = tamrel.PixelClassifier.load(tmp_path / "tamrel.rf")
    assert forest.info()["file"] == "forest" and forest.patch == 13 and forest.seed is None
    assert forest.predict(IMAGE).shape == IMAGE.shape[:2]


def test_pickling_keeps_the_model():
    estimator = tamrel.PixelClassifier(trees=3, seed=2, ignore=0).fit(IMAGE, LABELS)
    copy = pickle.loads(pickle.dumps(estimator))
    assert copy.get_params() == estimator.get_params()
    assert copy._model.to_bytes() == estimator._model.to_bytes()
    assert np.array_equal(copy.predict(IMAGE), estimator.predict(IMAGE))
    unfitted = pickle.loads(pickle.dumps(tamrel.PixelClassifier(trees=5)))
    assert unfitted.trees == 5 and not hasattr(unfitted, "classes_")
