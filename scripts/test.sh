#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: in a normal build (with the
# Python package's module, whose pytest suites CTest runs with Debian's Python), again in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, the tests of work that threads
# share once more under ThreadSanitizer, then replays the fuzzing corpus and fuzzes for a minute,
# and last trains and classifies through the Slurm job scripts on a one-node cluster.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/install-deps.sh test

echo "== Layout of the sources"
bash scripts/check-format.sh

echo "== Normal build, with the Python package's module and its tests"
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_WERROR=ON \
    -DTAMREL_BUILD_PYTHON=ON >/dev/null
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci --output-on-failure -j"$jobs"

echo "== Installed to a temporary prefix, and run from there"
bash tests/install/installed-run.sh build/ci

echo "== Sanitizer build"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_WERROR=ON \
    -DTAMREL_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

echo "== ThreadSanitizer build, tests of work that threads share"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_WERROR=ON \
    -DTAMREL_SANITIZE=thread -DTAMREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs"
TSAN_OPTIONS="suppressions=$root/tests/thread-sanitizer.supp halt_on_error=1" \
    ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L parallel

echo "== Fuzzing the file readers"
bash scripts/fuzz.sh 60

echo "== Slurm cluster"
# The test installs slurm-wlm and munge when they are missing, which takes root or sudo.
cluster_packages_present() {
    local p
    for p in slurm-wlm munge; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1
    done
}
if [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null || cluster_packages_present; then
    bash tests/cluster/slurm-end-to-end.sh build/ci
else
    echo "Skipped: slurm-wlm and munge are not installed, and this user is not root and has no sudo"
fi
