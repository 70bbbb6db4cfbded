#!/usr/bin/env bash
# Builds the fuzzers with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and for each
# in turn replays its seed corpus, then fuzzes it, sharing the given time between them:
#
#     scripts/fuzz.sh [--build | --replay | --fuzz] [SECONDS] [JOBS]
#
#   ForestReaderFuzzer  forest files, corpus fuzz/corpus/forest_reader/, words fuzz/forest.dict
#   ModelFileFuzzer     model files, corpus fuzz/corpus/model_file/, words fuzz/model.dict and
#                       fuzz/forest.dict
#   ImageHeaderFuzzer   image file headers, corpus fuzz/corpus/image_header/, words
#                       fuzz/image_header.dict
#
# SECONDS (default 60) is the whole run's: each fuzzer fuzzes for its share of what is left
# after the replays before it. JOBS defaults to the number of processors. New interesting
# inputs go to build/fuzz/work/CORPUS/, failing ones to build/fuzz/artifacts/CORPUS/; once the
# fault is fixed, copy a failing input into fuzz/corpus/CORPUS/ so that every later run replays
# it.
#
# --build, --replay and --fuzz each do one of the three steps alone, in that order, for every
# fuzzer: build them; replay every corpus; fuzz each for its share of SECONDS. scripts/test.sh
# runs them so, to report each.
#
# The fuzzing seed is taken from the clock and printed; TAMREL_FUZZ_SEED=N runs with seed N
# again, to replay a run with the same corpus, time and jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build=yes replay=yes fuzz=yes step=""
case "${1:-}" in
    --build) replay=no fuzz=no step="$1 " && shift ;;
    --replay) build=no fuzz=no step="$1 " && shift ;;
    --fuzz) build=no replay=no step="$1 " && shift ;;
    -*) echo "usage: $0 [--build | --replay | --fuzz] [SECONDS] [JOBS]" >&2 && exit 2 ;;
esac
seconds="${1:-60}"
jobs="${2:-$(nproc)}"
seed="${TAMREL_FUZZ_SEED:-$(($(date +%s%N) % 2147483647 + 1))}"
# libFuzzer takes a seed of 0 as "choose one", which could not be replayed.
if ! [[ "$seed" =~ ^[0-9]+$ ]] || [ "$seed" -lt 1 ] || [ "$seed" -gt 4294967295 ]; then
    echo "fuzz.sh: TAMREL_FUZZ_SEED must be a whole number from 1 to 4294967295, not '$seed'" >&2
    exit 2
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "fuzz.sh: SECONDS must be a whole number of at least 1, not '$seconds'" >&2
    exit 2
fi

# Each fuzzer with its corpus and its dictionaries.
targets=(
    "ForestReaderFuzzer forest_reader fuzz/forest.dict"
    "ModelFileFuzzer model_file fuzz/model.dict fuzz/forest.dict"
    "ImageHeaderFuzzer image_header fuzz/image_header.dict"
)

names=()
for target in "${targets[@]}"; do
    read -r name _ <<<"$target"
    names+=("$name")
done
if [ "$build" = yes ]; then
    bash scripts/install-deps.sh test
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAMREL_FUZZ=ON -DTAMREL_BUILD_TESTS=OFF -DTAMREL_BUILD_BENCH=OFF -DTAMREL_WERROR=ON \
        >/dev/null
    cmake --build build/fuzz --target "${names[@]}" -j"$(nproc)"
else
    for name in "${names[@]}"; do
        [ -x "build/fuzz/fuzz/$name" ] || {
            echo "fuzz.sh: no build/fuzz/fuzz/$name; build the fuzzers first: $0 --build" >&2
            exit 1
        }
    done
fi
[ "$replay" = yes ] || [ "$fuzz" = yes ] || exit 0

limits=(-rss_limit_mb=2048 -timeout=10)
deadline=$(($(date +%s) + seconds))
left=${#targets[@]}
for target in "${targets[@]}"; do
    read -r name corpus dictionaries <<<"$target"
    fuzzer="build/fuzz/fuzz/$name"
    work="build/fuzz/work/$corpus"
    artifacts="build/fuzz/artifacts/$corpus"
    mkdir -p "$work" "$artifacts"
    # libFuzzer takes one dictionary.
    dictionary="build/fuzz/$corpus.dict"
    # shellcheck disable=SC2086
    cat $dictionaries >"$dictionary"

    if [ "$replay" = yes ]; then
        echo "== $name: replaying fuzz/corpus/$corpus"
        "$fuzzer" "${limits[@]}" -runs=0 -artifact_prefix="$artifacts/" "fuzz/corpus/$corpus"
    fi
    [ "$fuzz" = yes ] || continue

    share=$(((deadline - $(date +%s)) / left))
    share=$((share < 1 ? 1 : share))
    left=$((left - 1))
    echo "== $name: fuzzing for ${share}s with ${jobs} jobs, seed ${seed}"
    echo "(to replay: TAMREL_FUZZ_SEED=${seed} bash scripts/fuzz.sh ${step}${seconds} ${jobs})"
    "$fuzzer" "${limits[@]}" -dict="$dictionary" -max_total_time="$share" -fork="$jobs" \
        -seed="$seed" -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$corpus"
done
