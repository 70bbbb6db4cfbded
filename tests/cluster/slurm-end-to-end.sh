#!/usr/bin/env bash
# Trains and classifies through the job scripts of scripts/slurm on a real one-node Slurm cluster
# and compares every file, byte for byte, with the same work done on one machine: a forest of 10
# trees grown by 4 array tasks of tree ranges and merged by a dependent job must be the model that
# one 'tamrel train' writes, and 8 images classified by 4 shards must give the files that one
# 'tamrel classify' of all 8 writes; so must one part grown again, and one shard classified again,
# as after a failed task.
#
#   tests/cluster/slurm-end-to-end.sh [BUILD_DIR]   (default build/ci; needs tamrel, tamrel-scene)
#
# Installs Debian's slurm-wlm and munge when they are missing (scripts/install-deps.sh cluster); the
# cluster runs as the user who runs the test, and so do its jobs. It lives in a temporary directory
# and is stopped whatever happens; TAMREL_KEEP_TEST_DIR=1 keeps the directory for a look afterwards.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/ci}" && pwd)"
TAMREL="${TAMREL:-$build/tamrel}"
scene="$build/tools/scene/tamrel-scene"
wait_limit="${TAMREL_CLUSTER_JOB_TIMEOUT:-180}"
started=$SECONDS

say() { echo "slurm-end-to-end: $*"; }
fail() {
    echo "slurm-end-to-end: FAILED: $*" >&2
    exit 1
}

for program in "$TAMREL" "$scene"; do
    [ -x "$program" ] || fail "no program $program; build it first"
done

tmp="$(mktemp -d)"
cluster="$tmp/cluster"
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ -s "$cluster/pids" ]; then
        bash "$root/scripts/slurm/cluster.sh" stop "$cluster" >/dev/null || status=1
    fi
    if [ "${TAMREL_KEEP_TEST_DIR:-0}" = 1 ]; then
        echo "slurm-end-to-end: kept $tmp" >&2
    else
        rm -rf "$tmp"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Prints the logs of the jobs and of the daemons.
show_logs() {
    local log
    for log in "$tmp"/work/model.rf.parts/*.out "$tmp"/work/classified.logs/*.out \
        "$cluster"/log/*.log; do
        [ -e "$log" ] || continue
        echo "---- $log (last 40 lines)" >&2
        tail -n 40 "$log" >&2
    done
}

# Waits until none of the jobs is pending or running any more, then checks that every task of
# each of them completed; EXPECTED is the number of tasks in all.
# (There is no accounting database on this cluster, so no sacct: the controller keeps finished jobs
# for an hour, and scontrol shows them.)
check_jobs() {
    local what="$1" expected="$2"
    shift 2
    local ids deadline
    ids="$(IFS=,; echo "$*")"
    deadline=$((SECONDS + wait_limit))
    while [ -n "$(squeue -h -j "$ids" -o '%i' 2>/dev/null)" ]; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            squeue -j "$ids" >&2 || true
            show_logs
            fail "$what: jobs $ids still not done after ${wait_limit}s"
        fi
        sleep 0.5
    done
    local records id
    records=""
    for id in "$@"; do
        # A job the controller has forgotten is counted as missing below.
        records+="$(scontrol -o show job "$id" || true)"$'\n'
    done
    local tasks bad fields
    tasks="$(grep -c 'JobState=' <<<"$records" || true)"
    fields='JobId=[0-9]+ (ArrayJobId=[0-9]+ ArrayTaskId=[0-9]+ )?|JobState=[A-Z_]+|Reason=[^ ]+'
    fields+='|ExitCode=[0-9:]+'
    bad="$(grep -v 'JobState=COMPLETED ' <<<"$records" | grep 'JobState=' | grep -oE "$fields" \
        | paste -sd' ' || true)"
    if [ -n "$bad" ] || [ "$tasks" -ne "$expected" ]; then
        show_logs
        fail "$what: $tasks of $expected tasks recorded, not all completed: ${bad:-none failed}"
    fi
    if [ "$tasks" -eq 1 ]; then
        say "$what: the job completed"
    else
        say "$what: all $tasks tasks completed"
    fi
}

# Fails unless directories A and B hold the same files with the same bytes.
same_files() {
    local a="$1" b="$2" f count=0
    diff <(cd "$a" && find . -type f | sort) <(cd "$b" && find . -type f | sort) >&2 \
        || fail "$b does not hold the same files as $a (diff above)"
    while IFS= read -r f; do
        cmp "$a/$f" "$b/$f" >&2 || fail "$b/$f differs from the one-machine $a/$f"
        count=$((count + 1))
    done < <(cd "$a" && find . -type f | sort)
    [ "$count" -gt 0 ] || fail "$a is empty"
    say "$count files identical in $a and $b"
}

say "starting the cluster in $cluster"
bash "$root/scripts/install-deps.sh" cluster
bash "$root/scripts/slurm/cluster.sh" start "$cluster"
export SLURM_CONF="$cluster/slurm.conf"

# Three small training scenes and eight to classify, listed the way the job scripts take them.
data="$tmp/data"
mkdir -p "$data"
: >"$data/pairs.txt"
for i in 0 1 2; do
    "$scene" 96 80 "$((11 + i))" "$data/train$i.png" "$data/truth$i.png"
    printf 'train%d.png\ttruth%d.png\n' "$i" "$i" >>"$data/pairs.txt"
done
: >"$data/images.txt"
for i in 0 1 2 3 4 5 6 7; do
    "$scene" 64 48 "$((31 + i))" "$data/image$i.png" "$data/image${i}_truth.png"
    echo "image$i.png" >>"$data/images.txt"
done
images=()
for i in 0 1 2 3 4 5 6 7; do images+=("$data/image$i.png"); done

trees=10
seed=20240607
train_options="--depth 8 --patch 9"
classify_options="--probabilities --uncertainty"

say "one machine: train and classify"
one="$tmp/one"
mkdir -p "$one"
# shellcheck disable=SC2086 # the options are words
"$TAMREL" train -q --list "$data/pairs.txt" --trees "$trees" --seed "$seed" $train_options \
    -o "$one/model.rf"
# shellcheck disable=SC2086
"$TAMREL" classify -q -m "$one/model.rf" -o "$one/classified" $classify_options "${images[@]}"

work="$tmp/work"
mkdir -p "$work"
cd "$work"
export TAMREL CPUS=2 PARTITION="" TIME=10 MEM=256M MERGE_TIME=10 MERGE_MEM=256M

say "cluster: training in 4 array tasks and a merge"
read -r parts_job merge_job < <(MODEL=model.rf PAIRS="$data/pairs.txt" TREES="$trees" PARTS=4 \
    SEED="$seed" TRAIN_OPTIONS="$train_options" bash "$root/scripts/slurm/train-forest.sh" submit)
[ -n "${merge_job:-}" ] || fail "train-forest.sh submit did not print two job ids"
check_jobs training 5 "$parts_job" "$merge_job"
for k in 0 1 2 3; do
    [ -s "model.rf.parts/part-$k.rf" ] || fail "no part $k of the forest"
done
cmp "$one/model.rf" model.rf >&2 || fail "the merged model differs from the one-machine model"
say "merged model identical to the one-machine model"

say "cluster: part 1 grown again and merged with the others"
rm model.rf model.rf.parts/part-1.rf
read -r parts_job merge_job < <(MODEL=model.rf PAIRS="$data/pairs.txt" TREES="$trees" PARTS=4 \
    SEED="$seed" TRAIN_OPTIONS="$train_options" bash "$root/scripts/slurm/train-forest.sh" submit 1)
[ -n "${merge_job:-}" ] || fail "train-forest.sh submit 1 did not print two job ids"
check_jobs "training again" 2 "$parts_job" "$merge_job"
cmp "$one/model.rf" model.rf >&2 || fail "the model merged again differs from the one-machine model"

say "cluster: classifying 8 images in 4 shards"
job="$(MODEL=model.rf IMAGES="$data/images.txt" SHARDS=4 OUTPUT=classified \
    CLASSIFY_OPTIONS="$classify_options" bash "$root/scripts/slurm/classify-images.sh" submit)"
check_jobs classification 4 "$job"
same_files "$one/classified" classified

say "cluster: shard 1 of 4, images 1 and 5, classified again"
rm classified/image1_* classified/image5_*
job="$(MODEL=model.rf IMAGES="$data/images.txt" SHARDS=4 OUTPUT=classified \
    CLASSIFY_OPTIONS="$classify_options" bash "$root/scripts/slurm/classify-images.sh" submit 1)"
check_jobs "classification again" 1 "$job"
same_files "$one/classified" classified

say "passed in $((SECONDS - started))s"
