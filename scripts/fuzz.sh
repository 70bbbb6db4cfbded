#!/usr/bin/env bash
# Builds the forest reader fuzzer with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# replays the seed corpus, then fuzzes for the given time.
#
#     scripts/fuzz.sh [SECONDS] [JOBS]
#
# SECONDS defaults to 60, JOBS to the number of processors. New interesting inputs go to
# build/fuzz/work/, failing ones to build/fuzz/artifacts/; once the fault is fixed, copy a failing
# input into fuzz/corpus/forest_reader/ so that every later run replays it.
#
# The fuzzing seed is taken from the clock and printed; TAMREL_FUZZ_SEED=N runs with seed N
# again, to replay a run with the same corpus, time and jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
jobs="${2:-$(nproc)}"
seed="${TAMREL_FUZZ_SEED:-$(($(date +%s%N) % 2147483647 + 1))}"
# libFuzzer takes a seed of 0 as "choose one", which could not be replayed.
if ! [[ "$seed" =~ ^[0-9]+$ ]] || [ "$seed" -lt 1 ] || [ "$seed" -gt 4294967295 ]; then
    echo "fuzz.sh: TAMREL_FUZZ_SEED must be a whole number from 1 to 4294967295, not '$seed'" >&2
    exit 2
fi

bash scripts/install-deps.sh test
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMREL_FUZZ=ON -DTAMREL_BUILD_TESTS=OFF -DTAMREL_BUILD_BENCH=OFF -DTAMREL_WERROR=ON >/dev/null
cmake --build build/fuzz --target ForestReaderFuzzer -j"$(nproc)"

fuzzer=build/fuzz/fuzz/ForestReaderFuzzer
corpus=fuzz/corpus/forest_reader
limits=(-rss_limit_mb=2048 -timeout=10)
mkdir -p build/fuzz/work build/fuzz/artifacts

echo "Replaying the seed corpus"
"$fuzzer" "${limits[@]}" -runs=0 "$corpus"

echo "Fuzzing for ${seconds}s with ${jobs} jobs, seed ${seed}"
echo "(to replay: TAMREL_FUZZ_SEED=${seed} bash scripts/fuzz.sh ${seconds} ${jobs})"
"$fuzzer" "${limits[@]}" -dict=fuzz/forest.dict -max_total_time="$seconds" -fork="$jobs" \
    -seed="$seed" -artifact_prefix=build/fuzz/artifacts/ build/fuzz/work "$corpus"
