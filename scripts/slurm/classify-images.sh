#!/usr/bin/env bash
# Classifies a list of images on a Slurm cluster: an array job whose task K of N runs
#   tamrel classify --shard slurm -m MODEL -o OUTPUT IMAGE...
# on the whole list, and so classifies the images whose place in the list (from 0) is K modulo N.
# Every image is done once over the tasks, with the same files as a one-machine classify of them
# all would write, legend.png included.
#
#   scripts/slurm/classify-images.sh submit [TASKS]
#
# submits the job, prints its id on standard output and what it did on standard error. TASKS,
# Slurm's array indices such as "3,7" or "2-5", runs only those shards again, say after they
# failed; the settings must be those of the first submission. Edit the settings below, or give any
# of them in the environment:
#   IMAGES=tiles.txt SHARDS=100 scripts/slurm/classify-images.sh submit
# Relative paths are taken from the directory the command is run in. Slurm runs this same file with
# "shard" in every task of the array.
set -euo pipefail

# ---- Settings ----------------------------------------------------------------------------------
MODEL="${MODEL:-model.rf}"             # the model to classify with
IMAGES="${IMAGES:-images.txt}"         # one image a line, paths relative to this list
SHARDS="${SHARDS:-10}"                 # array tasks; each classifies every SHARDS-th image
OUTPUT="${OUTPUT:-classified}"         # the directory for the results
CLASSIFY_OPTIONS="${CLASSIFY_OPTIONS:-}" # more options of tamrel classify, e.g. "--probabilities"
LOG_DIR="${LOG_DIR:-$OUTPUT.logs}"     # the jobs' logs
TAMREL="${TAMREL:-tamrel}"             # the program, on PATH or a path, on every node
PARTITION="${PARTITION:-}"             # empty: the cluster's default partition
TIME="${TIME:-02:00:00}"               # time limit of each task
MEM="${MEM:-2G}"                       # memory of each task
CPUS="${CPUS:-8}"                      # processors of each task; tamrel works with as many threads
MAX_RUNNING="${MAX_RUNNING:-}"         # at most this many tasks at once; empty: no limit of ours
# -------------------------------------------------------------------------------------------------

say() { echo "classify-images.sh: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

read -r -a classify_options <<<"$CLASSIFY_OPTIONS"

# The images of the list in its order, relative paths made relative to the list; blank lines and
# lines that start with '#' are skipped.
read_images() {
    local base line
    base="$(cd "$(dirname "$IMAGES")" && pwd)"
    images=()
    while IFS= read -r line || [ -n "$line" ]; do
        line="${line%$'\r'}"
        case "$line" in '' | '#'*) continue ;; esac
        case "$line" in /*) images+=("$line") ;; *) images+=("$base/$line") ;; esac
    done <"$IMAGES"
}

submit() {
    local tasks="${1:-}"
    [[ "$SHARDS" =~ ^[1-9][0-9]*$ ]] || fail "SHARDS must be a positive whole number, not '$SHARDS'"
    [ -f "$MODEL" ] || fail "no model $MODEL"
    [ -f "$IMAGES" ] || fail "no list of images $IMAGES"
    command -v "$TAMREL" >/dev/null || fail "no tamrel program $TAMREL"
    command -v sbatch >/dev/null || fail "sbatch not found: is this a Slurm login node?"
    local images
    read_images
    [ "${#images[@]}" -gt 0 ] || fail "no images in $IMAGES"
    [ "$SHARDS" -le "${#images[@]}" ] \
        || fail "SHARDS ($SHARDS) must not exceed the ${#images[@]} images of $IMAGES"

    # The tasks get absolute paths, wherever the cluster starts them.
    local here
    here="$(pwd)"
    case "$MODEL" in /*) ;; *) MODEL="$here/$MODEL" ;; esac
    case "$IMAGES" in /*) ;; *) IMAGES="$here/$IMAGES" ;; esac
    case "$OUTPUT" in /*) ;; *) OUTPUT="$here/$OUTPUT" ;; esac
    case "$LOG_DIR" in /*) ;; *) LOG_DIR="$here/$LOG_DIR" ;; esac
    case "$TAMREL" in */*) TAMREL="$(cd "$(dirname "$TAMREL")" && pwd)/${TAMREL##*/}" ;; esac
    mkdir -p "$OUTPUT" "$LOG_DIR"
    export MODEL IMAGES SHARDS OUTPUT CLASSIFY_OPTIONS TAMREL

    local options=(--parsable --export=ALL --chdir="$here")
    [ -z "$PARTITION" ] || options+=(--partition="$PARTITION")
    local script job array="${tasks:-0-$((SHARDS - 1))}${MAX_RUNNING:+%$MAX_RUNNING}"
    script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
    job="$(sbatch "${options[@]}" --job-name=tamrel-classify --array="$array" \
        --cpus-per-task="$CPUS" --mem="$MEM" --time="$TIME" \
        --output="$LOG_DIR/classify-%A_%a.out" "$script" shard)"
    job="${job%%;*}"
    if [ -n "$tasks" ]; then
        say "job $job classifies shard(s) $tasks again, of $SHARDS shards of ${#images[@]}" \
            "images, into $OUTPUT; logs in $LOG_DIR"
    else
        say "job $job classifies ${#images[@]} images in $SHARDS shards into $OUTPUT;" \
            "logs in $LOG_DIR"
    fi
    echo "$job"
}

shard() {
    local k="${SLURM_ARRAY_TASK_ID:?shard runs as a task of the array job that submit starts}"
    # The array of a first submission has a task for every shard, and tamrel takes K and N from
    # it; one that runs some shards again names them.
    local which=slurm
    [ "${SLURM_ARRAY_TASK_COUNT:-}" = "$SHARDS" ] || which="$k/$SHARDS"
    local images
    read_images
    say "shard $k of $SHARDS on $(hostname -s), ${SLURM_CPUS_PER_TASK:-1} threads"
    "$TAMREL" classify --shard "$which" -m "$MODEL" -o "$OUTPUT" \
        --threads "${SLURM_CPUS_PER_TASK:-1}" "${classify_options[@]}" "${images[@]}"
}

case "${1:-}" in
    submit) submit "${2:-}" ;;
    shard) shard ;;
    *)
        echo "usage: $0 submit [TASKS]   (Slurm runs it with 'shard')" >&2
        exit 2
        ;;
esac
