#!/usr/bin/python3
"""Segments scikit-image's picture of coins from a few dabs of a brush, with tamrel and, on the
same dabs, with scikit-image's own recipe (multiscale_basic_features and a
RandomForestClassifier through skimage.future.fit_segmenter, as its gallery does), and prints
the accuracy and time of each.

    PYTHONPATH=build/ci/python /usr/bin/python3 examples/python/segment_coins.py

(or with tamrel installed by pip, without PYTHONPATH). The accuracy is measured against a
reference segmentation of the coins: a watershed of the Sobel gradient from sure background
and sure coin, as the repository's accuracy benchmark derives it."""

import time
from functools import partial

import numpy as np
import scipy.ndimage as ndi
from skimage import data, feature, filters, future, morphology, segmentation
from sklearn.ensemble import RandomForestClassifier

import tamrel

BACKGROUND, COIN = 1, 2


def reference(image):
    """The coins' reference labels: 1 background, 2 coin."""
    markers = np.zeros(image.shape, np.int32)
    markers[image < 30] = BACKGROUND
    markers[image > 150] = COIN
    coins = segmentation.watershed(filters.sobel(image), markers) == COIN
    coins = ndi.binary_fill_holes(coins)
    coins = morphology.remove_small_objects(coins, 60)
    coins = morphology.binary_opening(coins, morphology.disk(2))
    return np.where(coins, COIN, BACKGROUND).astype(np.uint8)


def dabs(truth, per_label=10, radius=3, seed=0):
    """A few round dabs of each label well inside its regions; 0 elsewhere, for unlabelled."""
    rng = np.random.default_rng(seed)
    marks = np.zeros_like(truth)
    disc = morphology.disk(radius).astype(bool)
    for label in (BACKGROUND, COIN):
        inside = np.argwhere(ndi.binary_erosion(truth == label, morphology.disk(2 * radius)))
        for y, x in inside[rng.choice(len(inside), per_label, replace=False)]:
            marks[y - radius:y + radius + 1, x - radius:x + radius + 1][disc] = label
    return marks


def timed(segment):
    started = time.perf_counter()
    result = segment()
    return result, time.perf_counter() - started


def main():
    image = data.coins()
    truth = reference(image)
    marks = dabs(truth)
    print(f"coins: {image.shape[1]} x {image.shape[0]} pixels, "
          f"{np.count_nonzero(marks)} labelled ({100 * np.mean(marks > 0):.1f} %)")

    # tamrel: chosen splits on multiscale channels, the choice for scribbles; 0 is unlabelled.
    classifier = tamrel.PixelClassifier(features="multiscale", patch=7, split_candidates=24,
                                        split_after=32, bagging=True, ignore=0, seed=0)
    ours, our_time = timed(lambda: classifier.fit(image, marks).predict(image))

    # scikit-image's recipe, on the same dabs.
    features_of = partial(feature.multiscale_basic_features, intensity=True, edges=False,
                          texture=True, sigma_min=1, sigma_max=16, channel_axis=None)

    def recipe():
        features = features_of(image)
        forest = RandomForestClassifier(n_estimators=50, n_jobs=-1, max_depth=10,
                                        max_samples=0.05, random_state=0)
        forest = future.fit_segmenter(marks, features, forest)
        return future.predict_segmenter(features, forest)

    theirs, their_time = timed(recipe)

    print(f"{'':36} {'accuracy':>8} {'seconds':>8}")
    for name, result, seconds in [("tamrel.PixelClassifier", ours, our_time),
                                  ("skimage fit_segmenter + RandomForest", theirs, their_time)]:
        print(f"{name:36} {100 * np.mean(result == truth):7.2f}% {seconds:8.3f}")


if __name__ == "__main__":
    main()
