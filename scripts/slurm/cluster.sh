#!/usr/bin/env bash
# A throw-away one-node Slurm cluster on this host, for trying the job scripts and for tests.
#
#   scripts/slurm/cluster.sh start DIR    write DIR/slurm.conf and a munge key, start munged,
#                                         slurmctld and slurmd, wait for the node to be idle
#   scripts/slurm/cluster.sh status DIR   show the daemons and the node
#   scripts/slurm/cluster.sh stop DIR     cancel what is left, stop the three daemons, wait for them
#
# Everything lives in DIR: configuration, munge key and socket, state, spool, logs and the daemons'
# process ids and start times (DIR/pids). Nothing outside it is changed. Clients reach this cluster
# with
#   export SLURM_CONF=DIR/slurm.conf
# Needs Debian's slurm-wlm and munge (scripts/install-deps.sh cluster). Jobs of other users than
# the one that started it only run when that one is root.
# CLUSTER_TIMEOUT (seconds, default 60) bounds the wait for the node to come up and for the
# daemons to end.
# When a directory above DIR is not searchable by everyone, munged warns that its socket is
# inaccessible: only the user who started the cluster can then reach it, which is enough for that
# user's own jobs but not for other users'.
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

# Prints the last lines of every log in the cluster's directory. A daemon that ended before it
# opened its log (a bad configuration, say) said why only on its standard error, DIR/log/NAME.out.
show_logs() {
    local name log
    for name in munged slurmctld slurmd; do
        log="$dir/log/$name.log"
        [ -s "$log" ] || [ ! -s "$dir/log/$name.out" ] || log="$dir/log/$name.out"
        [ -e "$log" ] || continue
        echo "---- $log (last 30 lines)" >&2
        tail -n 30 "$log" >&2
    done
}

# The start time of process PID in clock ticks since boot (field 22 of /proc/PID/stat); prints
# nothing when there is no such process, or when it has ended and only waits to be reaped.
start_time() {
    local stat fields
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    # The fields after the command name, which stands in parentheses and may itself hold spaces:
    # the state (field 3) comes first, the start time is the twentieth.
    read -r -a fields <<<"${stat##*) }"
    case "${fields[0]:-}" in '' | Z | X) return 0 ;; esac
    echo "${fields[19]:-}"
}

# The process id and start time recorded in DIR/pids for daemon NAME ("PID START").
record() {
    awk -v n="$1" '$1 == n { print $2, $3 }' "$dir/pids" 2>/dev/null || true
}

# True when process PID is alive and is the one that was started for this cluster, so that a
# process id the system gave to something else after a crash is never signalled. The recorded
# START tells it: a process keeps its start time through exec and never shares it with a later
# holder of its id. (Its command line does not do: it reads as empty while the process is in the
# middle of an exec, as a daemon just launched often is.) A record without a start time falls back
# on the command line, which must name the directory.
ours() {
    local pid="$1" start="${2:-}" now cmdline
    [ -n "$pid" ] || return 1
    now="$(start_time "$pid")"
    [ -n "$now" ] || return 1
    if [ -n "$start" ]; then
        [ "$now" = "$start" ]
        return
    fi
    cmdline="$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" || return 1
    case "$cmdline" in
        *"$dir"*) return 0 ;;
        *) return 1 ;;
    esac
}

# True when the daemon recorded as NAME is running.
running() {
    local pid start
    read -r pid start < <(record "$1") || true
    ours "${pid:-}" "${start:-}"
}

# TCP ports in use on this host, on any address and in any state (listening, connected, closing),
# one a line.
ports_in_use() {
    local f hex
    for f in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$f" ] || continue
        # The local address is ADDRESS:PORT in hexadecimal.
        awk 'NR > 1 { n = split($2, a, ":"); print a[n] }' "$f"
    done | while read -r hex; do echo $((16#$hex)); done
}

# A TCP port that nothing on this host uses, different from those in "$@". It is taken outside the
# range from which the system picks the local ports of outgoing connections
# (/proc/sys/net/ipv4/ip_local_port_range): any client on the machine may take one of those at any
# moment, before the daemon binds it. Another program can still take the port in that moment; start
# sees the daemon fail and tries again.
free_port() {
    local low=32768 high=60999 below above port tries p r busy
    read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    # Candidates: 10000 to low-1, then high+1 to 65000.
    below=$((low > 10000 ? low - 10000 : 0))
    above=$((high < 65000 ? 65000 - high : 0))
    # Every port is for outgoing connections: take any of 10000 to 64999.
    [ $((below + above)) -gt 0 ] || below=55000
    busy=" $(ports_in_use | sort -un | tr '\n' ' ') "
    for tries in $(seq 200); do
        r=$(((RANDOM * 32768 + RANDOM) % (below + above)))
        if [ "$r" -lt "$below" ]; then port=$((10000 + r)); else port=$((high + 1 + r - below)); fi
        for p in "$@"; do [ "$p" != "$port" ] || continue 2; done
        case "$busy" in *" $port "*) continue ;; esac
        # A refused connection: nothing listens there on the loopback address either.
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    fail "found no free TCP port after $tries tries"
}

# Starts a daemon in the foreground of its own session, its output to LOG; prints its process id
# and start time.
launch() {
    local log="$1" pid
    shift
    setsid "$@" </dev/null >>"$log" 2>&1 &
    pid=$!
    echo "$pid $(start_time "$pid")"
}

# Sends TERM to the recorded daemons, in the order given, and waits for each to end; KILL after
# the timeout, or after stop_wait seconds when that is set.
stop_daemons() {
    local name pid start waited limit="${stop_wait:-$timeout}"
    for name in "$@"; do
        pid="" start=""
        read -r pid start < <(record "$name") || true
        [ -n "$pid" ] || continue
        if ours "$pid" "$start"; then
            kill -TERM "$pid" 2>/dev/null || true
            waited=0
            while ours "$pid" "$start" && [ "$waited" -lt $((limit * 10)) ]; do
                sleep 0.1
                waited=$((waited + 1))
            done
            if ours "$pid" "$start"; then
                echo "cluster.sh: $name ($pid) did not end in ${limit}s; killing it" >&2
                kill -KILL "$pid" 2>/dev/null || true
                while ours "$pid" "$start"; do sleep 0.1; done
            fi
        fi
        # Forget the id once the process is gone, so a later stop never signals it again.
        awk -v n="$name" '$1 != n' "$dir/pids" >"$dir/pids.new" && mv "$dir/pids.new" "$dir/pids"
    done
}

# Writes DIR/slurm.conf for controller port CTLD_PORT and node daemon port SLURMD_PORT.
write_conf() {
    local ctld_port="$1" slurmd_port="$2"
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
# On a busy machine slurmd may not answer for many seconds. With Slurm's 10 s the launch of a batch
# job then times out, and the controller requeues the job, which may not start again before 120 s
# (AuthInfo's cred_expire) have passed; the daemons and the commands wait a minute instead.
MessageTimeout=60
BatchStartTimeout=60
# The controller pings the node every SlurmdTimeout/3 seconds, and so takes it back that soon once
# a missed message had it marked as not responding.
SlurmdTimeout=120
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node ${hardware}State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
}

# The node's state and the reason it was given, as scontrol shows them.
node_summary() {
    local line
    line="$(scontrol -o show node "$node" 2>&1 || true)"
    local state="${line#* State=}"
    state="${state%% *}"
    case "$line" in
        *" Reason="*) echo "State=$state Reason=${line#* Reason=}" ;;
        *" State="*) echo "State=$state" ;;
        *) echo "${line:-no answer from scontrol}" ;;
    esac
}

# Succeeds while the daemons named in "$@" run; when one has ended, stops the others and returns 1
# if it could not bind its port because something else had taken it since free_port chose it, and
# fails on anything else.
still_running() {
    local name
    for name in "$@"; do
        running "$name" && continue
        if grep -qs 'Address already in use' "$dir/log/$name.log" "$dir/log/$name.out"; then
            echo "cluster.sh: $name could not bind its port, which something took after it" \
                "was chosen:" >&2
            grep -hs 'Address already in use' "$dir/log/$name.log" | tail -n 2 >&2
            # No job has run yet: the other daemon need not be given long to end.
            stop_wait=5 stop_daemons slurmd slurmctld
            return 1
        fi
        show_logs
        stop_daemons slurmd slurmctld munged
        fail "$name ended while the cluster was starting (its log is above)"
    done
}

# Starts slurmctld and slurmd on ports CTLD_PORT and SLURMD_PORT and waits until the node is idle.
# Returns 1, with both daemons stopped again, when one of them could not bind its port; fails on
# anything else that keeps the node from coming up.
start_slurm() {
    local ctld_port="$1" slurmd_port="$2" pid state="" waited=0
    write_conf "$ctld_port" "$slurmd_port"
    pid="$(launch "$dir/log/slurmctld.out" slurmctld -D -f "$dir/slurm.conf")"
    echo "slurmctld $pid" >>"$dir/pids"
    # slurmd starts once the controller answers: registering earlier fails, and slurmd tries again
    # only some ten seconds later.
    until timeout 5 scontrol ping 2>/dev/null | grep -q ' is UP$'; do
        still_running slurmctld || return 1
        if [ "$waited" -ge $((timeout * 10)) ]; then
            show_logs
            stop_daemons slurmctld munged
            fail "slurmctld did not answer in ${timeout}s; logs above"
        fi
        sleep 0.2
        waited=$((waited + 2))
    done
    pid="$(launch "$dir/log/slurmd.out" slurmd -D -f "$dir/slurm.conf" -N "$node")"
    echo "slurmd $pid" >>"$dir/pids"
    while :; do
        still_running slurmctld slurmd || return 1
        # One question may go unanswered without holding up the loop for MessageTimeout.
        state="$(timeout 5 sinfo -h -N -n "$node" -o '%T' 2>/dev/null || true)"
        [ "$state" != idle ] || return 0
        case "$state" in
            # A drained node takes no jobs until someone resumes it: no use waiting.
            drain*)
                show_logs
                state="$(node_summary)"
                stop_daemons slurmd slurmctld munged
                fail "node $node was drained as it registered ($state); logs above"
                ;;
        esac
        if [ "$waited" -ge $((timeout * 10)) ]; then
            show_logs
            local summary
            summary="$(node_summary)"
            stop_daemons slurmd slurmctld munged
            fail "node $node was not idle after ${timeout}s (sinfo: '${state:-no answer}'," \
                "scontrol: $summary); logs above"
        fi
        sleep 0.2
        waited=$((waited + 2))
    done
}

start() {
    [ ! -e "$dir/pids" ] || [ ! -s "$dir/pids" ] \
        || fail "$dir/pids exists: a cluster was started there; stop it first"
    local tool
    for tool in munged mungekey slurmctld slurmd sinfo scontrol; do
        command -v "$tool" >/dev/null \
            || fail "$tool not found; install the cluster packages: scripts/install-deps.sh cluster"
    done
    mkdir -p "$dir"/{munge,state,spool,log,run}
    chmod 755 "$dir/munge"
    : >"$dir/pids"

    user="$(id -un)"
    # The name slurmctld finds for itself (gethostname, up to the first dot), looked up nowhere.
    node="$(uname -n)"
    node="${node%%.*}"
    [ -n "$node" ] || node=localhost
    # The longest name of a socket here, that of a job step's daemon: a Unix socket's name has room
    # for 107 bytes.
    local longest="$dir/spool/${node}_4294967294.4294967294"
    [ "${#longest}" -le 107 ] || fail "$dir is too long a path for the daemons' sockets"
    # This machine's processors and memory, as slurmd itself sees them: a node whose configuration
    # claims more than it finds is drained. The memory is given a twentieth below what slurmd
    # measures, since the total the kernel reports can shrink while the machine runs (a balloon
    # driver, huge pages set aside) and a later registration with less would drain the node too.
    local line memory
    line="$(slurmd -C | head -n 1)"
    hardware="$(tr ' ' '\n' <<<"$line" \
        | grep -E '^(CPUs|Boards|SocketsPerBoard|CoresPerSocket|ThreadsPerCore)=' | tr '\n' ' ')"
    memory="$(tr ' ' '\n' <<<"$line" | sed -n 's/^RealMemory=\([0-9][0-9]*\)$/\1/p')"
    if [ -z "$hardware" ] || [ -z "$memory" ]; then
        fail "slurmd -C did not describe this machine: $line"
    fi
    hardware+="RealMemory=$((memory - memory / 20)) "

    : >"$dir/plugstack.conf"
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
        if ! running munged || [ "$waited" -ge $((timeout * 10)) ]; then
            show_logs
            if running munged; then
                stop_daemons munged
                fail "munged did not open its socket in $dir/munge in ${timeout}s"
            fi
            stop_daemons munged
            fail "munged ended before it opened its socket in $dir/munge (its log is above)"
        fi
        sleep 0.1
        waited=$((waited + 1))
    done

    # A port that another program takes between free_port's look and the daemon's bind makes the
    # daemon end at once; then both start again on other ports.
    local attempt ctld_port slurmd_port log
    for attempt in 1 2 3 4 5; do
        ctld_port="$(free_port)"
        slurmd_port="$(free_port "$ctld_port")"
        if start_slurm "$ctld_port" "$slurmd_port"; then
            echo "cluster up in $dir: node $node idle, controller on port $ctld_port;" \
                "use it with: export SLURM_CONF=$dir/slurm.conf"
            return 0
        fi
        # The next daemons start afresh, and their logs tell only of them; those of this try stay
        # beside them.
        for log in "$dir"/log/slurmctld.log "$dir"/log/slurmctld.out "$dir"/log/slurmd.log \
            "$dir"/log/slurmd.out; do
            [ ! -e "$log" ] || mv "$log" "$log.try-$attempt"
        done
        rm -rf "${dir:?}"/state/* "${dir:?}"/spool/*
    done
    show_logs
    stop_daemons munged
    fail "the daemons' ports were taken as they started, $attempt times over"
}

stop() {
    [ -e "$dir/pids" ] || fail "no cluster recorded in $dir (no $dir/pids)"
    export SLURM_CONF="$dir/slurm.conf"
    # Jobs still running would leave their step daemons behind slurmd: cancel them first.
    if running slurmctld; then
        local jobs waited=0
        jobs="$(squeue -h -o '%A' 2>/dev/null || true)"
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086 # one job id a word
            scancel $jobs 2>/dev/null || true
            # Only slurmd can tell that they have ended.
            while running slurmd \
                && [ -n "$(squeue -h -t running,completing -o '%A' 2>/dev/null || true)" ] \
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
    local name pid start up=0
    for name in munged slurmctld slurmd; do
        pid="" start=""
        read -r pid start < <(record "$name") || true
        if ours "$pid" "$start"; then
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
# Set by start: the user the daemons run as, the node's name and its processors and memory.
user="" node="" hardware=""
case "$action" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    *) usage ;;
esac
