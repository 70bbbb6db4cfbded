#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: in a normal build (with the
# Python package's module, whose pytest suites CTest runs with Debian's Python, and the labeller
# in headless Chromium as a stage of its own), installed to a temporary prefix and run from
# there, again in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests of work that threads share once more under
# ThreadSanitizer, then replays the fuzzing corpus and fuzzes for a minute, and last trains and
# classifies through the Slurm job scripts on a one-node cluster.
#
# It prints one line per stage and ends with the verdict over all of them, "N passed, N failed"
# (and ", N skipped" for a stage this machine cannot run). Each stage's own output (compilers,
# CTest, fuzzers, apt) goes to build/logs/STAGE.log, which the line of a failed stage names. A
# stage that fails does not stop the others; one that needs it (the suites of a build, say) is
# not run and counts as failed. The status is 1 when any stage failed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"

passed=0 failed=0 skipped=0
declare -A outcome=()

# stage NAME LOG NEEDS COMMAND...: runs COMMAND with its output in build/logs/LOG.log unless the
# stage NEEDS (if any) did not pass, and prints the stage's line. A command that prints
# "skipped: REASON" as its last line and ends with status 0 was skipped.
stage() {
    local name="$1" log="$logs/$2.log" needs="$3" started=$SECONDS status seconds line last
    shift 3
    if [ -n "$needs" ] && [ "${outcome[$needs]:-}" != passed ]; then
        outcome[$name]=failed
        failed=$((failed + 1))
        echo "$name: FAILED, not run as $needs did not pass"
        return
    fi
    (
        set -euo pipefail
        "$@"
    ) >"$log" 2>&1 </dev/null
    status=$?
    seconds=$((SECONDS - started))
    last="$(tail -n 1 "$log")"
    if [ "$status" -eq 0 ] && [[ "$last" == "skipped: "* ]]; then
        outcome[$name]=skipped
        skipped=$((skipped + 1))
        echo "$name: skipped, ${last#skipped: }"
        return
    fi
    if [ "$status" -eq 0 ]; then
        outcome[$name]=passed
        passed=$((passed + 1))
        line="passed in $seconds s"
    else
        outcome[$name]=failed
        failed=$((failed + 1))
        line="FAILED in $seconds s, see $log"
    fi
    # CTest's summary: how many tests passed and failed, and the first of those that failed.
    local summary total bad names
    summary="$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
    if [[ "$summary" =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        bad="${BASH_REMATCH[1]}" total="${BASH_REMATCH[2]}"
        line="$((total - bad)) passed, $bad failed in $seconds s"
        if [ "$status" -ne 0 ]; then
            names="$(sed -n '/The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' \
                "$log" | head -n 3 | paste -sd, | sed 's/,/, /g')"
            [ "$bad" -le 3 ] || names+=", ..."
            line+="${names:+ ($names)}, see $log"
        fi
    fi
    echo "$name: $line"
}

# The stages' commands.
normal_build() {
    cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_WERROR=ON \
        -DTAMREL_BUILD_PYTHON=ON
    cmake --build build/ci -j"$jobs"
}
sanitize_build() {
    cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_WERROR=ON \
        -DTAMREL_SANITIZE=ON
    cmake --build build/sanitize -j"$jobs"
}
tsan_build() {
    cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_WERROR=ON \
        -DTAMREL_SANITIZE=thread -DTAMREL_BUILD_BENCH=OFF
    cmake --build build/tsan -j"$jobs"
}
# The tests of work that threads share.
tsan_suites() {
    TSAN_OPTIONS="suppressions=$root/tests/thread-sanitizer.supp halt_on_error=1" \
        ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L parallel
}
# The cluster test installs slurm-wlm and munge when they are missing, which takes root or sudo.
cluster() {
    local p present=yes
    for p in slurm-wlm munge; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || present=no
    done
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null && [ "$present" = no ]; then
        echo "skipped: slurm-wlm and munge are not installed, and this user is not root and has no sudo"
        return
    fi
    bash tests/cluster/slurm-end-to-end.sh build/ci
}

stage dependencies dependencies "" bash scripts/install-deps.sh test
stage format format "" bash scripts/check-format.sh
stage "build (normal)" build-normal "" normal_build
stage "suites (normal)" suites-normal "build (normal)" \
    ctest --test-dir build/ci --output-on-failure -j"$jobs" -LE browser
stage browser browser "build (normal)" ctest --test-dir build/ci --output-on-failure -L browser
stage install install "build (normal)" bash tests/install/installed-run.sh build/ci
stage "build (sanitize)" build-sanitize "" sanitize_build
stage "suites (sanitize)" suites-sanitize "build (sanitize)" \
    ctest --test-dir build/sanitize --output-on-failure -j"$jobs"
stage "build (tsan)" build-tsan "" tsan_build
stage "suites (tsan)" suites-tsan "build (tsan)" tsan_suites
stage "build (fuzz)" build-fuzz "" bash scripts/fuzz.sh --build
stage "fuzz replay" fuzz-replay "build (fuzz)" bash scripts/fuzz.sh --replay
stage fuzzing fuzzing "build (fuzz)" bash scripts/fuzz.sh --fuzz 60
stage cluster cluster "build (normal)" cluster

verdict="$passed passed, $failed failed"
[ "$skipped" -eq 0 ] || verdict+=", $skipped skipped"
echo "$verdict"
[ "$failed" -eq 0 ]
