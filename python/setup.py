"""Builds and installs the Python package tamrel from this repository, offline:

    /usr/bin/python3 -m pip install --no-build-isolation --break-system-packages ./python

The native module is built by the project's CMake (the target tamrel_python) under
python/build/cmake, from the same libraries as the command line, for the Python that runs
this; it needs what the command line needs and Debian's pybind11-dev and python3-dev."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(tamrel VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Builds the extension with CMake and places it where setuptools packs it."""

    def build_extension(self, ext):
        build = HERE / "build" / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DTAMREL_BUILD_PYTHON=ON", "-DTAMREL_BUILD_TESTS=OFF", "-DTAMREL_BUILD_BENCH=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        jobs = str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "tamrel_python", "-j", jobs],
                       check=True)
        built = next((build / "python" / "tamrel").glob("_native*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="tamrel",
    version=version(),
    description="Label every pixel of an image from a few labelled ones, with an online "
                "randomized forest over patches",
    packages=["tamrel"],
    ext_modules=[Extension("tamrel._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy"],
    python_requires=">=3.9",
    zip_safe=False,
)
