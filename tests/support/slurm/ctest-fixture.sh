#!/usr/bin/env bash
# ctest-fixture.sh start|stop STATE_DIR -- the `slurm_cluster` CTest fixture: one single-node
# Slurm cluster shared by every test that needs real Slurm, started before the first of them
# and stopped (by PID) after the last.
#
# start: stops a cluster left behind by an interrupted run, then starts a fresh one in a short
#        directory under /tmp and writes its `export` lines to STATE_DIR/env. When the cluster
#        cannot start (packages missing, not root, a daemon failing), the reason goes to
#        STATE_DIR/unavailable and the exit status is still 0: the tests then skip and say why.
# stop:  stops the cluster named in STATE_DIR/env and removes its directory.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
action=$1
state=$2
mkdir -p "$state"

stop_recorded() {
    [ -f "$state/env" ] || return 0
    local dir
    dir=$(sed -n 's/^export SLURM_UP_DIR=//p' "$state/env")
    rm -f "$state/env"
    [ -n "$dir" ] && "$HERE/cluster-down.sh" "$dir"
    return 0
}

case "$action" in
start)
    stop_recorded
    rm -f "$state/unavailable"
    if [ "$(id -u)" != 0 ]; then
        echo "the test cluster's Slurm daemons must run as root" > "$state/unavailable"
        cat "$state/unavailable"
        exit 0
    fi
    dir=$(mktemp -d /tmp/cvslurm.XXXXXX)
    # Several test jobs run at once: declare more CPUs than a small CI machine has. Eight GPUs,
    # as on a GPU node, for the jobs that ask for them.
    if env_lines=$(SLURM_UP_CPUS=${SLURM_UP_CPUS:-8} SLURM_UP_GPUS=${SLURM_UP_GPUS:-8} "$HERE/cluster-up.sh" "$dir" 2> "$state/up.log"); then
        printf '%s\n' "$env_lines" > "$state/env"
        tail -n 1 "$state/up.log"
        cat "$state/env"
    else
        # cluster-up.sh stops what it started and removes the directory once it has marked it.
        [ -d "$dir" ] && [ ! -e "$dir/.slurm-cluster" ] && rmdir "$dir" 2>/dev/null
        reason=$(grep -m1 'ERROR' "$state/up.log" | sed 's/^cluster-up: ERROR: //')
        echo "the test Slurm cluster did not start: ${reason:-see $state/up.log}" > "$state/unavailable"
        cat "$state/unavailable"
        cat "$state/up.log"
    fi
    exit 0
    ;;
stop)
    stop_recorded
    rm -f "$state/unavailable"
    ;;
*)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
