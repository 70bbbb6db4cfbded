"""PixelClassifier: tamrel's pixel classifier as a scikit-learn style estimator."""

import inspect
import json
import numbers
import os

import numpy as np

from . import _native



class NotFittedError(ValueError, AttributeError):
    """A PixelClassifier was used before it was fitted or loaded: a ValueError and an
    AttributeError, as scikit-learn's exception of that name is (tamrel does not import
    scikit-learn, which takes a while)."""


_FEATURES = ("patch", "multiscale")


def _whole_number(value, name, bounds, optional=False):
    """Checks a whole-number parameter against its bounds (low, high), both included."""
    if value is None and optional:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        expected = "a whole number or None" if optional else "a whole number"
        raise TypeError(f"{name} must be {expected}, not {value!r} ({type(value).__name__})")
    low, high = bounds
    if not low <= int(value) <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {int(value)}")
    return int(value)


def _array(value, name):
    """An argument that must be a NumPy array, in the byte order and alignment of this
    machine (copied only when it is not)."""
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a NumPy array, not {type(value).__name__}")
    if not value.dtype.isnative:
        value = value.astype(value.dtype.newbyteorder("="))
    if not value.flags.aligned:
        value = value.copy()
    return value


def _pairs(images, labels, image_name, label_name):
    """The pairs of arrays of fit or partial_fit, with the names messages call them by: one
    array each, or lists (or tuples) of as many."""
    if isinstance(images, np.ndarray):
        if not isinstance(labels, np.ndarray):
            raise TypeError(
                f"{label_name} must be a NumPy array when {image_name} is one, not "
                f"{type(labels).__name__}"
            )
        return ([_array(images, image_name)], [_array(labels, label_name)],
                [image_name], [label_name])
    if not isinstance(images, (list, tuple)):
        raise TypeError(
            f"{image_name} must be a NumPy array or a list of them, not {type(images).__name__}"
        )
    if not isinstance(labels, (list, tuple)):
        raise TypeError(
            f"{label_name} must be a list of NumPy arrays when {image_name} is one, not "
            f"{type(labels).__name__}"
        )
    if len(images) != len(labels):
        raise ValueError(
            f"{image_name} and {label_name} must be as many: {len(images)} images, "
            f"{len(labels)} label arrays"
        )
    if not images:
        raise ValueError(f"{image_name} must hold at least one image")
    image_names = [f"{image_name}[{i}]" for i in range(len(images))]
    label_names = [f"{label_name}[{i}]" for i in range(len(labels))]
    return ([_array(a, n) for a, n in zip(images, image_names)],
            [_array(a, n) for a, n in zip(labels, label_names)], image_names, label_names)


class PixelClassifier:
    """Labels every pixel of an image from the patch around it, with an online randomized
    forest trained on labelled pixels: tamrel's ``train`` and ``classify`` on NumPy arrays.

    The constructor only stores its parameters (scikit-learn's ``get_params``, ``set_params``
    and ``clone`` work on them); ``fit`` checks them, as ``tamrel train`` checks its options.

    Parameters
    ----------
    trees, depth, patch : int
        Trees of the forest (1 to 4096), levels of tests in each (1 to 64), and the side of the
        square patch around each pixel (odd, 3 to 63): ``--trees``, ``--depth``, ``--patch``.
    features : {"patch", "multiscale"}
        What the trees test: the image's own values, or 24 channels per image channel computed
        from it (smoothings, gradients and curvatures at six scales): ``--features``.
    split_candidates, split_after : int or None
        A new leaf draws ``split_candidates`` tests and chooses the best after
        ``split_after`` samples (default 256); None keeps random tests.
    bagging : bool
        Each sample counts a Poisson(1) number of times in each tree.
    preset : None or "accurate"
        ``features="multiscale", patch=7, split_candidates=24, split_after=256,
        bagging=True``; none of those may then be set away from its default.
    seed : int or None
        Seed of the trees' random streams (0 to 2**64 - 1); None draws one from the clock. With
        a seed the model is the same, byte for byte, for any number of threads.
    threads : int or None
        Threads to work with (1 to 1024); None uses every processor this process may use.
    ignore : int or None
        Label value of pixels not to train on, such as 0 for "unlabelled" around scribbles.

    Images are NumPy arrays of uint8 or uint16 samples, height x width (grey) or height x
    width x 1 to 4 channels: grey, grey and alpha, **RGB** or **RGBA**, in the order that
    scikit-image, imageio and PIL give (an OpenCV array, which is BGR, is passed as
    ``image[..., ::-1]``). An alpha channel is dropped, as the command line drops it, unless a
    loaded model was trained with ``--keep-alpha``. Any strides serve: the array is read in
    place when its layout is the library's (grey rows), and copied once otherwise (colour,
    whose channels the library takes as blue, green, red). Labels are arrays of any integer
    type and of the image's height and width, 0 to 255 or the ``ignore`` value. Only pixels at
    least ``patch // 2`` from every border are trained; every pixel is classified, the image
    mirrored past its edges.

    Training and classifying release the GIL, use ``threads`` threads, and stop within a
    fraction of a second at Ctrl-C with KeyboardInterrupt, leaving the estimator as it was.

    Attributes
    ----------
    classes_ : ndarray of uint8
        The labels that training saw, ascending: the labels ``predict`` gives, and the order of
        ``predict_proba``'s planes.
    """

    def __init__(self, trees=10, depth=12, patch=13, features="patch", split_candidates=None,
                 split_after=None, bagging=False, preset=None, seed=None, threads=None,
                 ignore=None):
        self.trees = trees
        self.depth = depth
        self.patch = patch
        self.features = features
        self.split_candidates = split_candidates
        self.split_after = split_after
        self.bagging = bagging
        self.preset = preset
        self.seed = seed
        self.threads = threads
        self.ignore = ignore

    # Parameters, in scikit-learn's manner.

    @classmethod
    def _parameter_names(cls):
        signature = inspect.signature(cls.__init__)
        return [name for name in signature.parameters if name != "self"]

    def get_params(self, deep=True):
        """The parameters, as the constructor took them."""
        return {name: getattr(self, name) for name in self._parameter_names()}

    def set_params(self, **parameters):
        """Sets parameters by name, for the next fit; returns the estimator."""
        names = self._parameter_names()
        for name, value in parameters.items():
            if name not in names:
                raise ValueError(
                    f"Invalid parameter {name!r} for estimator {self!r}. "
                    f"Valid parameters are: {sorted(names)!r}."
                )
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = {name: parameter.default
                    for name, parameter in inspect.signature(type(self).__init__).parameters.items()
                    if name != "self"}
        changed = ", ".join(f"{name}={value!r}" for name, value in self.get_params().items()
                            if value is not defaults[name] and value != defaults[name])
        return f"{type(self).__name__}({changed})"

    def _checked_parameters(self):
        """The parameters as the native training takes them; TypeError or ValueError naming
        the parameter when one is not what it must be."""
        bounds = _native.BOUNDS
        patch = _whole_number(self.patch, "patch", bounds["patch"])
        if patch % 2 == 0:
            raise ValueError(f"patch must be odd, from {bounds['patch'][0]} to "
                             f"{bounds['patch'][1]}, not {patch}")
        if not isinstance(self.features, str):
            raise TypeError(f"features must be a str, 'patch' or 'multiscale', not "
                            f"{type(self.features).__name__}")
        if self.features not in _FEATURES:
            raise ValueError(f"features must be 'patch' or 'multiscale', not {self.features!r}")
        if not isinstance(self.bagging, (bool, np.bool_)):
            raise TypeError(f"bagging must be True or False, not {self.bagging!r}")
        if self.preset is not None and not isinstance(self.preset, str):
            raise TypeError(f"preset must be None or 'accurate', not {self.preset!r}")
        threads = _whole_number(self.threads, "threads", bounds["threads"], optional=True)
        return dict(
            trees=_whole_number(self.trees, "trees", bounds["trees"]),
            depth=_whole_number(self.depth, "depth", bounds["depth"]),
            patch=patch,
            features=self.features,
            split_candidates=_whole_number(self.split_candidates, "split_candidates",
                                           bounds["split_candidates"], optional=True),
            split_after=_whole_number(self.split_after, "split_after", bounds["split_after"],
                                      optional=True),
            bagging=bool(self.bagging),
            preset=self.preset,
            seed=_whole_number(self.seed, "seed", bounds["seed"], optional=True),
            threads=threads if threads is not None else _native.available_processors(),
            ignore=_whole_number(self.ignore, "ignore", bounds["ignore"], optional=True),
        )

    def _threads(self):
        threads = _whole_number(self.threads, "threads", _native.BOUNDS["threads"], optional=True)
        return threads if threads is not None else _native.available_processors()

    # Training.

    def _adopt(self, model):
        self._model = model
        self.classes_ = np.asarray(model.classes(), dtype=np.uint8)

    def fit(self, images, labels):
        """Trains a new model on an image and its labels, or on lists of them; returns self.

        With a seed, the model is byte for byte the one that ``tamrel train --seed`` writes
        from the same pixels saved as image files (colour written as RGB, as image files hold
        it) with the same options, the pairs in the same order. On any failure, Ctrl-C
        included, the estimator keeps the model it had.
        """
        images, labels, image_names, label_names = _pairs(images, labels, "images", "labels")
        model = _native.train(images, labels, image_names, label_names, None,
                              **self._checked_parameters())
        self._adopt(model)
        return self

    def partial_fit(self, image, labels):
        """Trains the model further on an image and its labels (or lists of them), exactly as
        ``tamrel train --resume`` does, or a new model when there is none yet; returns self.

        Training pairs A and then B gives, byte for byte, the model that one fit on A and B
        gives, but for the count of sittings. The model's own settings go on; parameters set
        otherwise since (trees, patch, seed, ...) are refused with ValueError, since they would
        change its shape (fit trains anew).
        """
        images, labels, image_names, label_names = _pairs(image, labels, "image", "labels")
        model = _native.train(images, labels, image_names, label_names,
                              getattr(self, "_model", None), **self._checked_parameters())
        self._adopt(model)
        return self

    # Classifying.

    def _fitted(self):
        model = getattr(self, "_model", None)
        if model is None:
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments, or load a model, before using this estimator."
            )
        return model

    def _classify(self, image, probabilities, uncertainty):
        model = self._fitted()
        return model.classify(_array(image, "image"), probabilities, uncertainty, self._threads())

    def predict(self, image):
        """The label of every pixel: a uint8 array of the image's height and width, the label
        image that ``tamrel classify`` writes (``STEM_labels.png``)."""
        return self._classify(image, False, False)[0]

    def predict_proba(self, image):
        """The probability of every trained label at every pixel: float32, height x width x
        ``len(classes_)``, plane k for label ``classes_[k]``.

        The values are those of ``tamrel classify --probabilities`` on that label's page. A
        label that was never trained (the ``ignore`` value, say) has no plane and no
        probability, so the planes of a pixel sum to 1 (for models of this version; the
        two-image run's forest files, and older models, let a tree that ends at a missing child
        spread its vote over every label, trained or not). ``predict`` gives the label
        of the largest plane, decided on the exact values, so that where two planes round to
        the same float32 it may be either. The array is a view of planes laid one after
        another, each C-contiguous.
        """
        return self._classify(image, True, False)[1]

    def uncertainty(self, image):
        """The uncertainty of every pixel: uint8, height x width, the entropy of its posterior
        over the trained labels divided by that of the uniform distribution, 0 (certain) to 255,
        as ``tamrel classify --uncertainty`` writes it."""
        return self._classify(image, False, True)[2]

    # Model files.

    def save(self, path):
        """Writes the model file that ``tamrel train`` writes, atomically; ``tamrel classify``,
        ``info``, ``eval`` and ``train --resume`` read it. OSError when it cannot be written."""
        self._fitted().save(os.fspath(path))

    @classmethod
    def load(cls, path):
        """An estimator of the model file at ``path`` (one that ``tamrel train`` or ``save``
        wrote, or a forest file of the two-image run), whose parameters are the model's.
        OSError when it cannot be read, ValueError when it is not a model."""
        model = _native.load(os.fspath(path))
        info = json.loads(model.info_json())
        estimator = cls(
            trees=info["trees"], depth=info["depth"], patch=info["patch"],
            features=info["features"],
            split_candidates=info["split_candidates"] if info["split_candidates"] > 1 else None,
            split_after=info["split_after"], bagging=info["bagging"], seed=info["seed"],
            ignore=info["ignore"])
        estimator._adopt(model)
        return estimator

    def info(self):
        """The model described as a dict: what ``tamrel info --json`` prints."""
        return json.loads(self._fitted().info_json())

    # Pickling, through the model file's text.

    def __getstate__(self):
        state = self.__dict__.copy()
        if state.get("_model") is not None:
            state["_model"] = state["_model"].to_bytes()
        return state

    def __setstate__(self, state):
        state = dict(state)
        model = state.pop("_model", None)
        self.__dict__.update(state)
        if model is not None:
            self._adopt(_native.from_bytes(model))
