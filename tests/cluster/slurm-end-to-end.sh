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
cluster_sh="$root/scripts/slurm/cluster.sh"
started=$SECONDS

# What the test is doing, named in the last line it prints when that fails.
step="setting up"
say() { echo "slurm-end-to-end: $*"; }
begin() {
    step="$*"
    say "$step"
}
# Records why the test fails and ends it; the reason is the last line printed, after the cluster
# has been stopped (see cleanup).
failure=""
fail() {
    failure="$step: $*"
    exit 1
}
# A command that fails outside a check ends the test too (set -e); this says which.
set -E
on_error() {
    [ -n "$failure" ] || failure="$step: \`$3\` failed (status $1, line $2)"
}
trap 'on_error "$?" "$LINENO" "$BASH_COMMAND"' ERR

tmp="" cluster=""
cleanup() {
    local status=$?
    trap - EXIT INT TERM ERR
    if [ -n "$cluster" ] && [ -s "$cluster/pids" ]; then
        bash "$cluster_sh" stop "$cluster" >/dev/null || status=1
    fi
    if [ -n "$tmp" ] && [ "${TAMREL_KEEP_TEST_DIR:-0}" = 1 ]; then
        echo "slurm-end-to-end: kept $tmp" >&2
    elif [ -n "$tmp" ]; then
        rm -rf "$tmp"
    fi
    if [ "$status" -ne 0 ]; then
        [ -n "$failure" ] || failure="$step: ended by a signal or an error (status $status)"
        echo "slurm-end-to-end: FAILED: $failure" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'failure="$step: interrupted"; exit 130' INT
trap 'failure="$step: terminated"; exit 143' TERM

for program in "$TAMREL" "$scene"; do
    [ -x "$program" ] || fail "no program $program; build it first"
done

tmp="$(mktemp -d)"
# munged warns of a socket that other users cannot reach when a directory above it is not
# searchable by all, as mktemp's is not; the jobs run as this user, who can reach it, so the
# warning would only mislead whoever reads the logs of a failure.
chmod 711 "$tmp"
cluster="$tmp/cluster"

# Lines that every start of the cluster writes to the daemons' logs and that say nothing about a
# failure: no PMIx library, no mail program, no state saved by an earlier run.
log_noise='pmix|PMIx|MPI: Cannot|MailProg|state file|NOTE: Trying backup|to recover'

# Prints the logs of the jobs and of the daemons; a daemon that ended before it opened its log said
# why on its standard error (cluster/log/NAME.out).
show_logs() {
    local log name
    for log in "$tmp"/work/model.rf.parts/*.out "$tmp"/work/classified.logs/*.out \
        "$cluster"/log/{jobcomp,munged,slurmctld,slurmd}.log; do
        name="${log%.log}"
        [ -s "$log" ] || [ ! -s "$name.out" ] || log="$name.out"
        [ -e "$log" ] || continue
        echo "---- $log (last 40 lines)" >&2
        tail -n 40 "$log" >&2
    done
}

# The controller's record of each job in "$@" (of each task, for an array), one line a task as
# scontrol -o shows them. A job the controller does not know any more is left out; when the
# controller does not answer, it is asked again a few times.
job_records() {
    local id out tries
    for id in "$@"; do
        for tries in 1 2 3 4 5; do
            out="$(scontrol -o show job "$id" 2>&1)" && break
            case "$out" in *"Invalid job id"*) out="" && break ;; esac
            echo "slurm-end-to-end: scontrol show job $id, try $tries of 5: $out" >&2
            out=""
            sleep 2
        done
        grep 'JobState=' <<<"$out" || true
    done
}

# One line a task of RECORDS (job_records): "ID STATE Reason=R Restarts=N ExitCode=E", the id as
# JOB_TASK for a task of an array, without the fields that hold nothing to tell (no reason, no
# restart, exit code 0:0).
summarize_tasks() {
    local line id state reason restarts code
    while IFS= read -r line; do
        [[ "$line" =~ JobState=([A-Z_]+) ]] || continue
        state="${BASH_REMATCH[1]}"
        if [[ "$line" =~ ArrayJobId=([0-9]+)\ ArrayTaskId=([^ ]+) ]]; then
            id="${BASH_REMATCH[1]}_${BASH_REMATCH[2]}"
        elif [[ "$line" =~ JobId=([0-9]+) ]]; then
            id="${BASH_REMATCH[1]}"
        fi
        reason="" restarts="" code=""
        [[ ! "$line" =~ \ Reason=([^ ]+) ]] || [ "${BASH_REMATCH[1]}" = None ] \
            || reason=" Reason=${BASH_REMATCH[1]}"
        [[ ! "$line" =~ \ Restarts=([0-9]+) ]] || [ "${BASH_REMATCH[1]}" = 0 ] \
            || restarts=" Restarts=${BASH_REMATCH[1]}"
        [[ ! "$line" =~ \ ExitCode=([0-9:]+) ]] || [ "${BASH_REMATCH[1]}" = 0:0 ] \
            || code=" ExitCode=${BASH_REMATCH[1]}"
        echo "$id $state$reason$restarts$code"
    done <<<"$1"
}

# The node's state and the reason it was given ("State=S Reason=R"), or scontrol's complaint.
node_summary() {
    local line state reason=""
    line="$(timeout 20 scontrol -o show node 2>&1 | head -n 1 || true)"
    case "$line" in
        *" State="*)
            state="${line#* State=}"
            case "$line" in *" Reason="*) reason=" Reason=${line#* Reason=}" ;; esac
            echo "${line%% *} State=${state%% *}$reason"
            ;;
        *) echo "scontrol show node: ${line:-no answer}" ;;
    esac
}

# The daemons that are not running, comma-separated; empty when all three are.
dead_daemons() {
    bash "$cluster_sh" status "$cluster" 2>/dev/null | sed -n 's/^\([a-z]*\): not running$/\1/p' \
        | paste -sd, || true
}

# Prints, after the logs, what the controller says of the tasks in RECORDS and of the node, which
# daemons have ended, and the daemons' complaints: the facts the line of the failure sums up.
report() {
    local records="$1" dead
    show_logs
    echo "---- the controller's view" >&2
    [ -z "$records" ] || summarize_tasks "$records" | sed 's/^/task /' >&2
    echo "node $(node_summary)" >&2
    dead="$(dead_daemons)"
    if [ -n "$dead" ]; then
        echo "daemons: $dead not running" >&2
    else
        echo "daemons: munged, slurmctld and slurmd running" >&2
        # A daemon that runs may still not answer: stopped, or starved of processor time.
        timeout 10 scontrol ping >/dev/null 2>&1 \
            || echo "slurmctld did not answer scontrol ping within 10s" >&2
        timeout 10 scontrol show slurmd >/dev/null 2>&1 \
            || echo "slurmd did not answer scontrol show slurmd within 10s" >&2
    fi
    echo "---- errors in the daemons' logs (last 20)" >&2
    grep -hE 'error|fatal|Requeu|requeue|not responding|DRAIN|DOWN|timed out' \
        "$cluster"/log/slurmctld.log "$cluster"/log/slurmd.log 2>/dev/null \
        | grep -vE "$log_noise" | tail -n 20 >&2 || true
}

# A requeued job waits AuthInfo's cred_expire (120 s) and then for one of the controller's
# scheduling passes (up to a minute) before it starts again.
requeue_wait=200

# Waits until none of the jobs is pending or running any more, then checks that every task of
# each of them completed; EXPECTED is the number of tasks in all.
# (There is no accounting database on this cluster, so no sacct: the controller keeps finished jobs
# for an hour, and scontrol shows them.)
# The wait gives up early on what will not end by itself (a daemon gone, a task held, a dependency
# that can never be met, a drained node), and grants once more time to a task that the controller
# requeued because its launch failed: a busy machine did that, not the job scripts.
check_jobs() {
    local what="$1" expected="$2"
    shift 2
    local ids deadline queue polls=0 requeued=no dead node records="" waited tasks bad
    ids="$(IFS=,; echo "$*")"
    deadline=$((SECONDS + wait_limit))
    while :; do
        if queue="$(squeue -h -j "$ids" -o '%i %T %r' 2>"$tmp/squeue.err")"; then
            [ -n "$queue" ] || break
        elif grep -q 'Invalid job id' "$tmp/squeue.err"; then
            break # the controller forgot the jobs: counted as missing below
        else
            queue="squeue: $(tr '\n' ' ' <"$tmp/squeue.err")" # not answered this time: ask again
        fi
        if [ $((polls % 10)) -eq 0 ]; then
            dead="$(dead_daemons)"
            if [ -n "$dead" ]; then
                # Without the controller there are no records to ask for.
                [[ "$dead" == *slurmctld* ]] || records="$(job_records "$@")"
                report "$records"
                fail "$dead ended while jobs $ids were not done (logs above)"
            fi
            node="$(node_summary)"
            if [[ "$node" =~ \ State=[A-Z_+]*DRAIN ]] && grep -q ' PENDING ' <<<"$queue"; then
                report "$(job_records "$@")"
                fail "the node was drained with jobs $ids still to run: $node"
            fi
        fi
        polls=$((polls + 1))
        if grep -qE ' PENDING .*([Hh]eld|DependencyNeverSatisfied)' <<<"$queue"; then
            report "$(job_records "$@")"
            fail "jobs $ids will not run: $(grep -E ' PENDING ' <<<"$queue" | paste -sd';')"
        fi
        if [ "$requeued" = no ] && grep -q ' PENDING BeginTime' <<<"$queue"; then
            requeued=yes
            say "$what: the controller requeued $(grep ' PENDING BeginTime' <<<"$queue" \
                | cut -d' ' -f1 | paste -sd,) after a failed launch; waiting up to" \
                "${requeue_wait}s more. The controller's words:"
            grep -hE 'timed out|not responding' "$cluster/log/slurmctld.log" | tail -n 2 || true
            grep -h 'requeue JobId' "$cluster/log/slurmctld.log" | tail -n 4 || true
            [ "$deadline" -ge $((SECONDS + requeue_wait)) ] || deadline=$((SECONDS + requeue_wait))
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            waited="${wait_limit}s"
            [ "$requeued" = no ] || waited+=" and a requeue"
            records="$(job_records "$@")"
            report "$records"
            fail "jobs $ids not done after $waited:" \
                "$(summarize_tasks "$records" | awk '$2 != "COMPLETED"' | paste -sd';');" \
                "node $(node_summary)"
        fi
        sleep 0.5
    done
    records="$(job_records "$@")"
    tasks="$(grep -c 'JobState=' <<<"$records" || true)"
    bad="$(summarize_tasks "$records" | awk '$2 != "COMPLETED"' | paste -sd';' || true)"
    if [ -n "$bad" ] || [ "$tasks" -ne "$expected" ]; then
        report "$records"
        fail "$tasks of $expected tasks recorded, not all completed: ${bad:-none failed}"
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

begin "installing slurm-wlm and munge where missing"
bash "$root/scripts/install-deps.sh" cluster || fail "scripts/install-deps.sh cluster failed"
begin "starting the cluster in $cluster"
# cluster.sh prints the daemons' logs and then why it gave up; that reason ends the test's output.
if ! bash "$cluster_sh" start "$cluster" >"$tmp/start.log" 2>&1; then
    cat "$tmp/start.log" >&2
    fail "$(grep '^cluster.sh: ' "$tmp/start.log" | tail -n 1)"
fi
cat "$tmp/start.log"
export SLURM_CONF="$cluster/slurm.conf"

begin "making the pictures"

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

begin "one machine: train and classify"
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

begin "cluster: training in 4 array tasks and a merge"
read -r parts_job merge_job < <(MODEL=model.rf PAIRS="$data/pairs.txt" TREES="$trees" PARTS=4 \
    SEED="$seed" TRAIN_OPTIONS="$train_options" bash "$root/scripts/slurm/train-forest.sh" submit) \
    || true
[ -n "${merge_job:-}" ] || fail "train-forest.sh submit did not print two job ids"
check_jobs training 5 "$parts_job" "$merge_job"
for k in 0 1 2 3; do
    [ -s "model.rf.parts/part-$k.rf" ] || fail "no part $k of the forest"
done
cmp "$one/model.rf" model.rf >&2 || fail "the merged model differs from the one-machine model"
say "merged model identical to the one-machine model"

begin "cluster: part 1 grown again and merged with the others"
rm model.rf model.rf.parts/part-1.rf
read -r parts_job merge_job < <(MODEL=model.rf PAIRS="$data/pairs.txt" TREES="$trees" PARTS=4 \
    SEED="$seed" TRAIN_OPTIONS="$train_options" bash "$root/scripts/slurm/train-forest.sh" \
    submit 1) || true
[ -n "${merge_job:-}" ] || fail "train-forest.sh submit 1 did not print two job ids"
check_jobs "training again" 2 "$parts_job" "$merge_job"
cmp "$one/model.rf" model.rf >&2 || fail "the model merged again differs from the one-machine model"

begin "cluster: classifying 8 images in 4 shards"
job="$(MODEL=model.rf IMAGES="$data/images.txt" SHARDS=4 OUTPUT=classified \
    CLASSIFY_OPTIONS="$classify_options" bash "$root/scripts/slurm/classify-images.sh" submit)"
check_jobs classification 4 "$job"
same_files "$one/classified" classified

begin "cluster: shard 1 of 4, images 1 and 5, classified again"
rm classified/image1_* classified/image5_*
job="$(MODEL=model.rf IMAGES="$data/images.txt" SHARDS=4 OUTPUT=classified \
    CLASSIFY_OPTIONS="$classify_options" bash "$root/scripts/slurm/classify-images.sh" submit 1)"
check_jobs "classification again" 1 "$job"
same_files "$one/classified" classified

step="finishing"
say "passed in $((SECONDS - started))s"
