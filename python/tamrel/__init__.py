"""tamrel: label every pixel of an image from a few labelled ones.

An online randomized forest over the patch around each pixel, trained and used from NumPy
arrays through the same library as the ``tamrel`` command line, so that a model trained here
is the model ``tamrel train`` writes from the same pixels, and the other way round::

    import tamrel
    classifier = tamrel.PixelClassifier(ignore=0, seed=1).fit(image, scribbles)
    labels = classifier.predict(other_image)

See ``help(tamrel.PixelClassifier)``.
"""

from . import _native
from ._classifier import NotFittedError, PixelClassifier

__version__ = _native.VERSION
__all__ = ["PixelClassifier", "NotFittedError"]
