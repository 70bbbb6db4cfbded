#!/usr/bin/env bash
# Held-out accuracy of tamrel's training options against scikit-learn and scikit-image, dense
# and on scribbles (bench/accuracy_benchmark.py): installs the missing Debian packages, builds
# tamrel and tamrel-channels in Release, makes the scenes with scripts/make-accuracy-scenes.py
# in a temporary directory and runs the benchmark on them with this script's arguments, for
# example
#     bash scripts/bench-accuracy.sh --jobs "$(nproc)" --json accuracy.json --markdown
#     bash scripts/bench-accuracy.sh --scenes grey,photo --seeds 2 --variant default \
#         --variant deeper="--depth 16" --peers RandomForest,skimage
# Without --jobs every run is pinned to one core, one at a time, for timing figures; with
# --jobs N runs go N at a time, for accuracy alone. TAMREL_BENCH_BUILD names the build
# directory (default build/release).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${TAMREL_BENCH_BUILD:-build/release}"

bash scripts/install-deps.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tamrel tamrel-channels >/dev/null

# The scenes are made at the size and of the scenes that the benchmark is asked for.
scene_options=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
        --size | --scenes) [ $((i + 1)) -lt ${#args[@]} ] && scene_options+=("${args[i]}" "${args[i + 1]}") ;;
        --size=* | --scenes=*) scene_options+=("${args[i]}") ;;
        -h | --help) exec /usr/bin/python3 bench/accuracy_benchmark.py --help ;;
    esac
done

scenes="$(mktemp -d "${TMPDIR:-/tmp}/tamrel-accuracy-scenes.XXXXXX")"
trap 'rm -rf "$scenes"' EXIT
# Debian's own interpreter: it is the one that sees python3-sklearn, python3-skimage and
# python3-opencv.
/usr/bin/python3 scripts/make-accuracy-scenes.py "${scene_options[@]}" "$scenes" >/dev/null
/usr/bin/python3 bench/accuracy_benchmark.py --build "$build" --scene-dir "$scenes" "$@"
