"""Arguments that are not what they must be are refused with TypeError (their type) or
ValueError (their shape, size, values, or a contradiction), in one sentence that names the
argument and says what was expected; an image or labels unlike the model's are refused as the
command line refuses their files, in the same words."""

import re
import subprocess

import numpy as np
import pytest

from conftest import scene, scribbles, write_png
import tamrel

IMAGE, TRUTH = scene()
LABELS = scribbles(TRUTH)
GREY, _ = scene(channels=1)
DEEP, _ = scene(dtype=np.uint16)


def fitted(**parameters):
    return tamrel.PixelClassifier(seed=4, ignore=0, trees=3, **parameters).fit(IMAGE, LABELS)


def fit(**parameters):
    parameters = dict(ignore=0, trees=2) | parameters
    return lambda: tamrel.PixelClassifier(**parameters).fit(IMAGE, LABELS)


def fit_arrays(images, labels, **parameters):
    parameters = dict(trees=2) | parameters
    return lambda: tamrel.PixelClassifier(**parameters).fit(images, labels)


def predict(image):
    return lambda: fitted().predict(image)


def with_labels(change):
    labels = LABELS.astype(np.int64)
    change(labels)
    return labels


def resumed_with(**parameters):
    return lambda: fitted().set_params(**parameters).partial_fit(IMAGE, LABELS)


# (what, the call, the exception, a pattern of its message)
CASES = [
    ("trees of 0", fit(trees=0), ValueError, r"^trees must be from 1 to 4096, not 0$"),
    ("trees not whole", fit(trees=2.5), TypeError, r"^trees must be a whole number, not 2\.5"),
    ("trees a bool", fit(trees=True), TypeError, r"^trees must be a whole number"),
    ("depth too deep", fit(depth=65), ValueError, r"^depth must be from 1 to 64, not 65$"),
    ("an even patch", fit(patch=4), ValueError, r"^patch must be odd, from 3 to 63, not 4$"),
    ("a patch too large", fit(patch=65), ValueError, r"^patch must be from 3 to 63, not 65$"),
    ("unknown features", fit(features="sobel"), ValueError,
     r"^features must be 'patch' or 'multiscale', not 'sobel'$"),
    ("features not a name", fit(features=3), TypeError, r"^features must be a str"),
    ("no split candidates", fit(split_candidates=0), ValueError,
     r"^split_candidates must be from 1 to 4096, not 0$"),
    ("split_after without candidates", fit(split_after=5), ValueError,
     r"^split_after is for leaves that choose their split: give split_candidates 2 or more$"),
    ("an unknown preset", fit(preset="fast"), ValueError, r"^preset must be accurate, not 'fast'$"),
    ("a preset's parameter", fit(preset="accurate", patch=5), ValueError,
     r"^patch is set by preset accurate; give the preset's options one by one"),
    ("a negative seed", fit(seed=-1), ValueError, r"^seed must be from 0 to 18446744073709551615"),
    ("a seed of 65 bits", fit(seed=2**64), ValueError, r"^seed must be from 0 to"),
    ("no threads", fit(threads=0), ValueError, r"^threads must be from 1 to 1024, not 0$"),
    ("threads as text", fit(threads="4"), TypeError, r"^threads must be a whole number or None"),
    ("an ignored value beyond 16 bits", fit(ignore=70000), ValueError,
     r"^ignore must be from 0 to 65535, not 70000$"),
    ("bagging as text", fit(bagging="yes"), TypeError, r"^bagging must be True or False"),
    ("images as text", fit_arrays("image.png", LABELS), TypeError,
     r"^images must be a NumPy array or a list of them, not str$"),
    ("an image as nested lists", fit_arrays([IMAGE.tolist()], [LABELS]), TypeError,
     r"^images\[0\] must be a NumPy array, not list$"),
    ("an image of floats", fit_arrays(IMAGE / 255.0, LABELS), TypeError,
     r"^images must hold uint8 or uint16 samples, not float64$"),
    ("an image of signed samples", fit_arrays(IMAGE.astype(np.int16), LABELS), TypeError,
     r"^images must hold uint8 or uint16 samples, not int16$"),
    ("an image of one axis", fit_arrays(IMAGE.ravel(), LABELS), ValueError,
     r"^images must be 2-D \(height x width\) or 3-D \(height x width x 1 to 4 channels\), "
     r"not of shape \(9216,\)$"),
    ("an image of five channels", fit_arrays(np.zeros((48, 64, 5), np.uint8), LABELS),
     ValueError, r"^images must have 1 to 4 channels .* in its last axis, not 5"),
    ("an empty image", fit_arrays(np.zeros((0, 64, 3), np.uint8), LABELS), ValueError,
     r"^images must have at least one pixel, not shape \(0, 64, 3\)$"),
    ("labels of floats", fit_arrays(IMAGE, LABELS.astype(np.float32)), TypeError,
     r"^labels must hold whole numbers \(an integer dtype\), not float32$"),
    ("labels of bools", fit_arrays(IMAGE, LABELS > 0), TypeError,
     r"^labels must hold whole numbers \(an integer dtype\), not bool$"),
    ("labels narrower than the image", fit_arrays(IMAGE, LABELS[:, :-1]), ValueError,
     r"^labels must have the shape of its image, \(48, 64\), not \(48, 63\)$"),
    ("labels of three channels", fit_arrays(IMAGE, np.dstack([LABELS] * 3)), ValueError,
     r"^labels must have the shape of its image, \(48, 64\), not \(48, 64, 3\)$"),
    ("a negative label", fit_arrays(IMAGE, with_labels(lambda l: l.__setitem__((9, 9), -1))),
     ValueError, r"^labels: 1 labels lie outside 0 to 65535, such as -1; labels are 0 to 255"),
    ("a label beyond 255",
     fit_arrays(IMAGE, with_labels(lambda l: l.__setitem__((9, 9), 300)), ignore=0), ValueError,
     r"^labels: 1 pixels hold labels beyond the largest label tamrel takes, 255, such as 300$"),
    ("every label ignored", fit_arrays(IMAGE, np.zeros_like(LABELS), ignore=0), ValueError,
     r"^labels: has no pixel to train on: every pixel at least 6 pixels from the border holds "
     r"the ignored value 0$"),
    ("fewer labels than images", fit_arrays([IMAGE, IMAGE], [LABELS]), ValueError,
     r"^images and labels must be as many: 2 images, 1 label arrays$"),
    ("no pairs", fit_arrays([], []), ValueError, r"^images must hold at least one image$"),
    ("an image and a list of labels", fit_arrays(IMAGE, [LABELS]), TypeError,
     r"^labels must be a NumPy array when images is one, not list$"),
    ("images of other channels than the first",
     fit_arrays([IMAGE, GREY], [LABELS, LABELS], ignore=0), ValueError,
     r"^images\[1\]: has 1 channel \(grey\), the images before it 3 channels \(colour\)$"),
    ("images of other samples than the first",
     fit_arrays([IMAGE, DEEP], [LABELS, LABELS], ignore=0), ValueError,
     r"^images\[1\]: has 16-bit samples, the images before it 8-bit samples$"),
    ("predicting before fitting", lambda: tamrel.PixelClassifier().predict(IMAGE),
     tamrel.NotFittedError, r"^This PixelClassifier instance is not fitted yet"),
    ("a grey image for a colour model", predict(GREY), ValueError,
     r"^image: has 1 channel \(grey\), the model was trained on images of 3 channels \(colour\)$"),
    ("16-bit samples for a model of 8-bit ones", predict(DEEP), ValueError,
     r"^image: has 16-bit samples, the model was trained on images of 8-bit samples$"),
    ("an image of floats to predict", predict(IMAGE / 255.0), TypeError,
     r"^image must hold uint8 or uint16 samples, not float64$"),
    ("a list to predict", predict(IMAGE.tolist()), TypeError,
     r"^image must be a NumPy array, not list$"),
    ("more trees to learn on", resumed_with(trees=20), ValueError,
     r"^trees 20 would change the model's shape: the model has 3 trees$"),
    ("another seed to learn on", resumed_with(seed=8), ValueError,
     r"^seed 8 would change the model's random streams: the model was trained from seed 4$"),
    ("other features to learn on", resumed_with(features="multiscale"), ValueError,
     r"^features multiscale would change the model's shape: the model has patch features$"),
    ("an unknown parameter", lambda: tamrel.PixelClassifier().set_params(leaves=3), ValueError,
     r"^Invalid parameter 'leaves' for estimator PixelClassifier\(\)"),
    ("loading a missing file", lambda: tamrel.PixelClassifier.load("/nonexistent/m.model"),
     OSError, r"^/nonexistent/m\.model"),
    ("saving into a missing directory", lambda: fitted().save("/nonexistent/m.model"), OSError,
     r"^/nonexistent/m\.model: "),
]


@pytest.mark.parametrize("call, error, message", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_a_bad_argument_is_refused_in_a_sentence_that_names_it(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert raised.type is error or error is OSError
    assert re.search(message, str(raised.value)), str(raised.value)


def test_an_image_unlike_the_model_is_refused_in_the_command_lines_words(tmp_path, run_tamrel,
                                                                          tamrel_executable):
    fitted().save(tmp_path / "colour.model")
    write_png(tmp_path / "grey.png", GREY)
    result = subprocess.run([tamrel_executable, "classify", "-m", "colour.model", "grey.png"],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 1
    with pytest.raises(ValueError) as raised:
        tamrel.PixelClassifier.load(tmp_path / "colour.model").predict(GREY)
    said = result.stderr.splitlines()[0]
    assert said == "tamrel: grey.png: " + str(raised.value).removeprefix("image: ")


def test_a_file_that_is_not_a_model_is_refused_with_its_line(tmp_path):
    (tmp_path / "notes.txt").write_text("not a model\n")
    with pytest.raises(ValueError, match=r"notes\.txt:1: "):
        tamrel.PixelClassifier.load(tmp_path / "notes.txt")
