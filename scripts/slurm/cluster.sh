#!/usr/bin/env bash
# A throw-away one-node Slurm cluster on this host, for trying the job scripts and for tests.
#
#   scripts/slurm/cluster.sh start DIR    write DIR/slurm.conf and a munge key, start munged,
#                                         slurmctld and slurmd, wait for the node to be idle
#   scripts/slurm/cluster.sh status DIR   show the daemons and the node
#   scripts/slurm/cluster.sh stop DIR     cancel what is left, stop the three daemons, wait for them
#
# Everything lives in DIR: configuration, munge key and socket, state, spool, logs and the daemons'
# process ids (DIR/pids). Nothing outside it is changed. Clients reach this cluster with
#   export SLURM_CONF=DIR/slurm.conf
# Needs Debian's slurm-wlm and munge (scripts/install-deps.sh cluster). Jobs of other users than
# the one that started it only run when that one is root.
# CLUSTER_TIMEOUT (seconds, default 60) bounds the wait for the node to come up and for the
# daemons to end.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop|status DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
action="$1"
[ -n "$2" ] || usage
timeout="${CLUSTER_TIMEOUT:-60}"

# The daemons live in /usr/sbin, which is not on every user's PATH.
export PATH="$PATH:/usr/sbin:/sbin"

fail() {
    echo "cluster.sh: $*" >&2
    exit 1
}

# Prints the last lines of every log in the cluster's directory.
show_logs() {
    local log
    for log in "$dir"/log/*.log; do
        [ -e "$log" ] || continue
        echo "---- $log (last 30 lines)" >&2
        tail -n 30 "$log" >&2
    done
}

# True when PID is alive and was started for this cluster (its command line names the directory),
# so that a process id reused by something else after a crash is never signalled.
ours() {
    local pid="$1" cmdline
    [ -r "/proc/$pid/cmdline" ] || return 1
    cmdline="$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" || return 1
    case "$cmdline" in
        *"$dir"*) return 0 ;;
        *) return 1 ;;
    esac
}

# A TCP port on which nothing listens on the loopback address, different from those in "$@".
free_port() {
    local port taken tries p
    for tries in $(seq 200); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        taken=no
        for p in "$@"; do [ "$p" != "$port" ] || taken=yes; done
        [ "$taken" = no ] || continue
        # A refused connection means a free port.
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    fail "found no free TCP port after $tries tries"
}

# Starts a daemon in the foreground of its own session, its output to LOG; prints its process id.
launch() {
    local log="$1"
    shift
    setsid "$@" </dev/null >>"$log" 2>&1 &
    echo "$!"
}

# Sends TERM to the recorded daemons, in the order given, and waits for each to end; KILL after
# the timeout.
stop_daemons() {
    local name pid waited
    for name in "$@"; do
        pid="$(awk -v n="$name" '$1 == n { print $2 }' "$dir/pids" 2>/dev/null || true)"
        [ -n "$pid" ] || continue
        if ours "$pid"; then
            kill -TERM "$pid" 2>/dev/null || true
            waited=0
            while ours "$pid" && [ "$waited" -lt $((timeout * 10)) ]; do
                sleep 0.1
                waited=$((waited + 1))
            done
            if ours "$pid"; then
                echo "cluster.sh: $name ($pid) did not end in ${timeout}s; killing it" >&2
                kill -KILL "$pid" 2>/dev/null || true
                while ours "$pid"; do sleep 0.1; done
            fi
        fi
        # Forget the id once the process is gone, so a later stop never signals it again.
        awk -v n="$name" '$1 != n' "$dir/pids" >"$dir/pids.new" && mv "$dir/pids.new" "$dir/pids"
    done
}

start() {
    [ ! -e "$dir/pids" ] || [ ! -s "$dir/pids" ] \
        || fail "$dir/pids exists: a cluster was started there; stop it first"
    local tool
    for tool in munged mungekey slurmctld slurmd sinfo; do
        command -v "$tool" >/dev/null \
            || fail "$tool not found; install the cluster packages: scripts/install-deps.sh cluster"
    done

    mkdir -p "$dir"/{munge,state,spool,log,run}
    chmod 755 "$dir/munge"
    : >"$dir/pids"

    local user node hardware ctld_port slurmd_port
    user="$(id -un)"
    node="$(hostname -s)"
    [ -n "$node" ] || node=localhost
    # This machine's processors and memory, as slurmd itself sees them: a node whose configuration
    # claims more than it finds is drained.
    hardware="$(slurmd -C | head -n 1 | tr ' ' '\n' \
        | grep -E '^(CPUs|Boards|SocketsPerBoard|CoresPerSocket|ThreadsPerCore|RealMemory)=' \
        | tr '\n' ' ')"
    [ -n "$hardware" ] || fail "slurmd -C did not describe this machine"
    ctld_port="$(free_port)"
    slurmd_port="$(free_port "$ctld_port")"

    : >"$dir/plugstack.conf"
    cat >"$dir/slurm.conf" <<EOF
# A one-node cluster written by scripts/slurm/cluster.sh; everything it keeps is in $dir.
ClusterName=tamrel
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket.2
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/log/jobcomp.log
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
# A job whose dependency can no longer be met is cancelled instead of waiting for ever.
DependencyParameters=kill_invalid_depend
# Finished jobs stay visible to scontrol for an hour: there is no accounting database.
MinJobAge=3600
KillWait=5
InactiveLimit=0
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node ${hardware}State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

    export SLURM_CONF="$dir/slurm.conf"

    # A fresh key for this cluster alone.
    rm -f "$dir/munge/munge.key"
    mungekey --create --keyfile="$dir/munge/munge.key" >/dev/null 2>&1 \
        || dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    chmod 400 "$dir/munge/munge.key"

    local pid
    pid="$(launch "$dir/log/munged.log" munged --foreground --force \
        --socket="$dir/munge/munge.socket.2" --key-file="$dir/munge/munge.key" \
        --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
        --seed-file="$dir/munge/munged.seed")"
    echo "munged $pid" >>"$dir/pids"
    local waited=0
    while [ ! -S "$dir/munge/munge.socket.2" ]; do
        if ! ours "$pid" || [ "$waited" -ge $((timeout * 10)) ]; then
            show_logs
            stop_daemons munged
            fail "munged did not open its socket in $dir/munge"
        fi
        sleep 0.1
        waited=$((waited + 1))
    done

    pid="$(launch "$dir/log/slurmctld.out" slurmctld -D -f "$dir/slurm.conf")"
    echo "slurmctld $pid" >>"$dir/pids"
    pid="$(launch "$dir/log/slurmd.out" slurmd -D -f "$dir/slurm.conf" -N "$node")"
    echo "slurmd $pid" >>"$dir/pids"

    local state="" name
    waited=0
    while :; do
        state="$(sinfo -h -N -n "$node" -o '%T' 2>/dev/null || true)"
        [ "$state" != idle ] || break
        for name in slurmctld slurmd; do
            pid="$(awk -v n="$name" '$1 == n { print $2 }' "$dir/pids")"
            if ! ours "$pid"; then
                show_logs
                stop_daemons slurmd slurmctld munged
                fail "$name ended while the cluster was starting (its log is above)"
            fi
        done
        if [ "$waited" -ge $((timeout * 10)) ]; then
            show_logs
            stop_daemons slurmd slurmctld munged
            fail "node $node was not idle after ${timeout}s (state: '${state:-none}'); logs above"
        fi
        sleep 0.2
        waited=$((waited + 2))
    done
    echo "cluster up in $dir: node $node idle, controller on port $ctld_port;" \
        "use it with: export SLURM_CONF=$dir/slurm.conf"
}

stop() {
    [ -e "$dir/pids" ] || fail "no cluster recorded in $dir (no $dir/pids)"
    export SLURM_CONF="$dir/slurm.conf"
    # Jobs still running would leave their step daemons behind slurmd: cancel them first.
    local ctld
    ctld="$(awk '$1 == "slurmctld" { print $2 }' "$dir/pids")"
    if [ -n "$ctld" ] && ours "$ctld"; then
        local jobs waited=0
        jobs="$(squeue -h -o '%A' 2>/dev/null || true)"
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086 # one job id a word
            scancel $jobs 2>/dev/null || true
            while [ -n "$(squeue -h -t running,completing -o '%A' 2>/dev/null || true)" ] \
                && [ "$waited" -lt $((timeout * 10)) ]; do
                sleep 0.2
                waited=$((waited + 2))
            done
        fi
    fi
    stop_daemons slurmd slurmctld munged
    echo "cluster in $dir stopped"
}

status() {
    [ -e "$dir/pids" ] || fail "no cluster recorded in $dir (no $dir/pids)"
    local name pid up=0
    for name in munged slurmctld slurmd; do
        pid="$(awk -v n="$name" '$1 == n { print $2 }' "$dir/pids")"
        if [ -n "$pid" ] && ours "$pid"; then
            echo "$name: running, process $pid"
            up=$((up + 1))
        else
            echo "$name: not running"
        fi
    done
    if [ "$up" -eq 3 ]; then
        SLURM_CONF="$dir/slurm.conf" sinfo -N -o '%N %T %c %m %P'
    else
        return 1
    fi
}

[ "$action" != start ] || mkdir -p "$2"
[ -d "$2" ] || fail "no directory $2"
dir="$(cd "$2" && pwd)"
case "$action" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    *) usage ;;
esac
