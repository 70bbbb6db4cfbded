#!/usr/bin/env bash
# Installs the Debian packages that tamrel needs and that are missing; does nothing when all are
# present. Usage: scripts/install-deps.sh run|test|bench|data|cluster|python
# (data: what scripts/make-sample-pictures.py and scripts/make-accuracy-scenes.py need; python:
# what installing the Python package with pip takes, and its example)
set -euo pipefail

packages=(cmake g++ make pkg-config libopencv-dev libcli11-dev nlohmann-json3-dev libtiff-dev libpng-dev
    libjpeg62-turbo-dev zlib1g-dev libdeflate-dev libcpp-httplib-dev)
case "${1:-run}" in
    run) ;;
    # libclang-rt-dev carries the sanitizer and libFuzzer runtimes of Debian's default clang,
    # whichever version that is, as the clang package is that version's compiler.
    # The Python package's module and its tests: pybind11 and Python's headers, pytest, and
    # the peers and image readers the tests use. The labeller's page is tested in headless
    # Chromium, driven by Selenium.
    test) packages+=(libgtest-dev libbenchmark-dev clang libclang-rt-dev clang-format
                     pybind11-dev python3-pybind11 python3-dev python3-pytest python3-numpy
                     python3-sklearn python3-skimage python3-pil
                     chromium chromium-driver python3-selenium) ;;
    bench) packages+=(libgtest-dev libbenchmark-dev python3-sklearn python3-opencv python3-skimage time) ;;
    data) packages=(python3-numpy python3-opencv python3-scipy python3-skimage) ;;
    # The scheduler and its authentication daemon, for the test cluster of scripts/slurm/cluster.sh.
    cluster) packages=(slurm-wlm munge) ;;
    python) packages+=(pybind11-dev python3-dev python3-pip python3-setuptools python3-wheel
                       python3-numpy python3-sklearn python3-skimage) ;;
    *) echo "usage: $0 run|test|bench|data|cluster|python" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing Debian packages: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
    apt=(apt-get)
elif command -v sudo >/dev/null; then
    apt=(sudo apt-get)
else
    echo "install-deps.sh: not root and no sudo; install as root: apt-get install ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
