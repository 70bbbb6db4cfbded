#!/usr/bin/env bash
# Trains a forest on a Slurm cluster: an array job whose every task grows one range of the trees
# (tamrel train --tree-range), then a job that merges the parts into the model (tamrel merge), which
# starts only once every part has succeeded. The model is byte-identical to the one that
#   tamrel train --list PAIRS --trees TREES --seed SEED TRAIN_OPTIONS -o MODEL
# writes on one machine.
#
#   scripts/slurm/train-forest.sh submit [TASKS]
#
# submits both jobs, prints their ids ("PARTS_JOB MERGE_JOB") on standard output and what it did on
# standard error. TASKS, Slurm's array indices such as "3,7" or "2-5", grows only those parts
# again, say after they failed, and merges them with the parts already there; the settings must be
# those of the first submission. Edit the settings below, or give any of them in the environment:
#   TREES=500 PARTS=50 scripts/slurm/train-forest.sh submit
# Relative paths are taken from the directory the command is run in. Slurm runs this same file with
# "part" in every task of the array and with "merge" in the last job.
set -euo pipefail

# ---- Settings ----------------------------------------------------------------------------------
MODEL="${MODEL:-model.rf}"           # the model to write
PAIRS="${PAIRS:-pairs.txt}"          # IMAGE<TAB>LABELS lines, paths relative to this list
TREES="${TREES:-100}"                # trees of the whole forest
PARTS="${PARTS:-10}"                 # array tasks; each grows TREES/PARTS trees, rounded
SEED="${SEED:-1}"                    # required: every part must draw the same streams
TRAIN_OPTIONS="${TRAIN_OPTIONS:-}"   # more options of tamrel train, e.g. "--depth 14 --ignore 0"
WORK_DIR="${WORK_DIR:-$MODEL.parts}" # partial models and the jobs' logs
TAMREL="${TAMREL:-tamrel}"           # the program, on PATH or a path, on every node
PARTITION="${PARTITION:-}"           # empty: the cluster's default partition
TIME="${TIME:-02:00:00}"             # time limit of each part
MEM="${MEM:-4G}"                     # memory of each part
CPUS="${CPUS:-8}"                    # processors of each part; tamrel works with as many threads
MAX_RUNNING="${MAX_RUNNING:-}"       # at most this many parts at once; empty: no limit of ours
MERGE_TIME="${MERGE_TIME:-00:30:00}" # time limit of the merge
MERGE_MEM="${MERGE_MEM:-8G}"         # memory of the merge, which reads every part
# -------------------------------------------------------------------------------------------------

say() { echo "train-forest.sh: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

is_count() { [[ "$1" =~ ^[1-9][0-9]*$ ]]; }

part_file() { echo "$WORK_DIR/part-$1.rf"; }

read -r -a train_options <<<"$TRAIN_OPTIONS"

submit() {
    local tasks="${1:-}"
    is_count "$TREES" || fail "TREES must be a positive whole number, not '$TREES'"
    is_count "$PARTS" || fail "PARTS must be a positive whole number, not '$PARTS'"
    [ "$PARTS" -le "$TREES" ] || fail "PARTS ($PARTS) must not exceed TREES ($TREES)"
    [[ "$SEED" =~ ^[0-9]+$ ]] || fail "SEED must be a whole number, not '$SEED'"
    [ -f "$PAIRS" ] || fail "no list of pairs $PAIRS"
    command -v "$TAMREL" >/dev/null || fail "no tamrel program $TAMREL"
    command -v sbatch >/dev/null || fail "sbatch not found: is this a Slurm login node?"

    # The tasks get absolute paths, wherever the cluster starts them.
    local here
    here="$(pwd)"
    case "$MODEL" in /*) ;; *) MODEL="$here/$MODEL" ;; esac
    case "$PAIRS" in /*) ;; *) PAIRS="$here/$PAIRS" ;; esac
    case "$WORK_DIR" in /*) ;; *) WORK_DIR="$here/$WORK_DIR" ;; esac
    case "$TAMREL" in */*) TAMREL="$(cd "$(dirname "$TAMREL")" && pwd)/${TAMREL##*/}" ;; esac
    mkdir -p "$WORK_DIR" "$(dirname "$MODEL")"
    # Parts of an earlier run would be merged with those of this one.
    [ -n "$tasks" ] || rm -f "$WORK_DIR"/part-*.rf
    local array="${tasks:-0-$((PARTS - 1))}${MAX_RUNNING:+%$MAX_RUNNING}"
    export MODEL PAIRS TREES PARTS SEED TRAIN_OPTIONS WORK_DIR TAMREL

    local common=(--parsable --export=ALL --chdir="$here")
    [ -z "$PARTITION" ] || common+=(--partition="$PARTITION")
    local script
    script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

    local parts_job merge_job
    parts_job="$(sbatch "${common[@]}" --job-name=tamrel-train --array="$array" \
        --cpus-per-task="$CPUS" --mem="$MEM" --time="$TIME" \
        --output="$WORK_DIR/train-%A_%a.out" "$script" part)"
    parts_job="${parts_job%%;*}"
    merge_job="$(sbatch "${common[@]}" --job-name=tamrel-merge --dependency="afterok:$parts_job" \
        --cpus-per-task=1 --mem="$MERGE_MEM" --time="$MERGE_TIME" \
        --output="$WORK_DIR/merge-%j.out" "$script" merge)"
    merge_job="${merge_job%%;*}"
    if [ -n "$tasks" ]; then
        say "job $parts_job grows part(s) $tasks again, of $PARTS parts of $TREES trees," \
            "into $WORK_DIR; job $merge_job merges all parts into $MODEL once those have succeeded"
    else
        say "job $parts_job grows $TREES trees in $PARTS parts into $WORK_DIR;" \
            "job $merge_job merges them into $MODEL once all have succeeded"
    fi
    echo "$parts_job $merge_job"
}

# One task of the array: trees [K·TREES/PARTS, (K+1)·TREES/PARTS) for task K.
part() {
    local k="${SLURM_ARRAY_TASK_ID:?part runs as a task of the array job that submit starts}"
    [ "$k" -lt "$PARTS" ] || fail "task $k of an array of $PARTS parts"
    local first=$((k * TREES / PARTS)) end=$(((k + 1) * TREES / PARTS))
    say "part $k of $PARTS: trees $first to $((end - 1)) of $TREES on $(hostname -s)," \
        "${SLURM_CPUS_PER_TASK:-1} threads"
    "$TAMREL" train --list "$PAIRS" --trees "$TREES" --seed "$SEED" --tree-range "$first:$end" \
        --threads "${SLURM_CPUS_PER_TASK:-1}" "${train_options[@]}" -o "$(part_file "$k")"
}

merge() {
    local parts=() k
    for ((k = 0; k < PARTS; k++)); do parts+=("$(part_file "$k")"); done
    "$TAMREL" merge -o "$MODEL" "${parts[@]}"
}

case "${1:-}" in
    submit) submit "${2:-}" ;;
    part) part ;;
    merge) merge ;;
    *)
        echo "usage: $0 submit [TASKS]   (Slurm runs it with 'part' and 'merge')" >&2
        exit 2
        ;;
esac
