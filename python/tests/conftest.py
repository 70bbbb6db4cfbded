"""Fixtures of the Python package's tests: small scenes as arrays, PNG files of them written
byte for byte as the command line reads them, and the command line itself.

Run by CTest (python/CMakeLists.txt), which sets PYTHONPATH to the built package and
TAMREL_EXECUTABLE to the built command line."""

import os
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest


def write_png(path, array):
    """Writes a uint8 or uint16 array, height x width (grey) or height x width x 2, 3 or 4
    (grey and alpha, RGB, RGBA), as a PNG file, its channels in the file's order: as image
    files hold colour, red first."""
    array = np.asarray(array)
    if array.ndim == 2:
        array = array[:, :, None]
    height, width, channels = array.shape
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    depth = {np.dtype(np.uint8): 8, np.dtype(np.uint16): 16}[array.dtype]
    samples = array.astype(">u2" if depth == 16 else np.uint8)
    raw = b"".join(b"\x00" + samples[y].tobytes() for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                           + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def read_png(path):
    """A grey 8-bit PNG file that the command line wrote, as an array."""
    from PIL import Image

    with Image.open(path) as image:
        return np.asarray(image)


def read_float_pages(path):
    """The 32-bit float pages of a TIFF file that classify --probabilities wrote."""
    from PIL import Image, ImageSequence

    with Image.open(path) as image:
        return np.stack([np.asarray(page, dtype=np.float32)
                         for page in ImageSequence.Iterator(image)], axis=2)


def scene(height=48, width=64, channels=3, seed=0, dtype=np.uint8, labels=4):
    """A picture of `labels` - 1 textured regions side by side, and its dense labels 1 to
    labels - 1, each region its own mean and grain."""
    rng = np.random.default_rng(seed)
    truth = np.zeros((height, width), np.uint8)
    image = np.zeros((height, width, channels), np.float64)
    bounds = np.linspace(0, width, labels).astype(int)
    for label in range(1, labels):
        columns = slice(bounds[label - 1], bounds[label])
        truth[:, columns] = label
        mean = rng.uniform(40, 215, channels)
        grain = rng.uniform(5, 40)
        image[:, columns] = mean + rng.normal(0, grain, (height, columns.stop - columns.start,
                                                         channels))
    top = 65535 if dtype == np.uint16 else 255
    image = np.clip(image * (top / 255.0), 0, top).astype(dtype)
    return (image[:, :, 0] if channels == 1 else image), truth


def scribbles(truth, seed=1, share=0.2):
    """Some of the labels of `truth`, the rest 0."""
    rng = np.random.default_rng(seed)
    return np.where(rng.random(truth.shape) < share, truth, 0).astype(np.uint8)


@pytest.fixture(scope="session")
def tamrel_executable():
    path = os.environ.get("TAMREL_EXECUTABLE")
    if not path:
        pytest.fail("TAMREL_EXECUTABLE must name the built tamrel; ctest sets it "
                    "(ctest --test-dir BUILD -L python)")
    return path


@pytest.fixture
def run_tamrel(tamrel_executable, tmp_path):
    """Runs the command line in the test's directory; fails the test on a failing status."""

    def run(*arguments):
        result = subprocess.run([tamrel_executable, *map(str, arguments)], cwd=tmp_path,
                                capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        return result

    return run
