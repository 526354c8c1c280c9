# A Slurm cluster of one node on this machine, for the tests and the benchmarks: munged,
# slurmctld and slurmd with a private configuration, key, state and logs in a folder of
# their own, on free ports; nothing of the machine's own set-up (/etc/slurm, /etc/munge,
# their services) is read or changed. Needs root (slurmd starts jobs as their users) and
# Debian's slurm-wlm and munge (scripts/setup.sh installs them).
#
#   . tests/support/slurm_cluster.sh
#   slurm_cluster_start "$folder"   # exports SLURM_CONF; returns once the node takes jobs
#   sbatch ...; slurm_wait JOB...   # waits until the jobs have left the queue
#   slurm_cluster_stop "$folder"    # ends the daemons it started, and waits for them
#
# slurm_cluster_stop is safe to call more than once, and from a trap on any exit.

# A TCP port that nothing listens on now.
slurm_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

slurm_cluster_start() {
    local dir=$1 node cpus memory
    node=$(hostname -s)
    cpus=$(nproc)
    memory=$(awk '/^MemTotal:/ { print int($2 / 1024 / 2) }' /proc/meminfo)
    mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
    chmod 700 "$dir" "$dir/munge"
    dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    chmod 400 "$dir/munge/munge.key"
    # --force: the folder sits under /tmp, which munged finds too open for its socket.
    munged --force --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
        --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
        --seed-file="$dir/munge/munged.seed" || return 1
    cat >"$dir/slurm.conf" <<CONF
ClusterName=halofixtest
SlurmctldHost=$node
SlurmctldPort=$(slurm_free_port)
SlurmdPort=$(slurm_free_port)
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
KillWait=5
MinJobAge=3600
InactiveLimit=0
NodeName=$node CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
    : >"$dir/plugstack.conf"
    export SLURM_CONF=$dir/slurm.conf
    slurmctld -c -f "$SLURM_CONF" || return 1
    slurmd -f "$SLURM_CONF" || return 1
    # Until the node is up and idle: a few seconds.
    local tries
    for tries in $(seq 1 120); do
        if sinfo -h -N -o '%t' 2>/dev/null | grep -qx 'idle'; then
            return 0
        fi
        sleep 0.5
    done
    echo "slurm_cluster: the node did not come up; see $dir/*.log" >&2
    sinfo -N -l >&2 || true
    return 1
}

# Waits until every job named (an array's ID covers its tasks) has left the queue.
slurm_wait() {
    local tries
    for tries in $(seq 1 1200); do
        if [ -z "$(squeue -h -j "$(IFS=,; echo "$*")" -o '%i' 2>/dev/null)" ]; then
            return 0
        fi
        sleep 0.25
    done
    echo "slurm_cluster: jobs $* still queued after 300 s" >&2
    return 1
}

# Ends the daemons whose pid files are in `dir` (each only if it is still that program),
# and waits until they are gone.
slurm_cluster_stop() {
    local dir=$1 file pid name
    for file in "$dir/slurmd.pid:slurmd" "$dir/slurmctld.pid:slurmctld" "$dir/munge/munged.pid:munged"; do
        name=${file##*:}
        file=${file%:*}
        [ -f "$file" ] || continue
        pid=$(cat "$file")
        if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; then
            kill "$pid" 2>/dev/null || true
            local tries
            for tries in $(seq 1 100); do
                [ -d "/proc/$pid" ] || break
                sleep 0.1
            done
            kill -9 "$pid" 2>/dev/null || true
        fi
        rm -f "$file"
    done
}
