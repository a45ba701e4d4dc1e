#!/usr/bin/env bash
# Runs a command in a private mount namespace in which /opt/kelvara is a
# fresh, empty installation tree (bin, etc, log, keys, modules, var/tasks).
# Tests therefore never read or write the host's /opt/kelvara, and every
# test process starts from the same state.  Needs root (unshare -m).
#
#   tests/support/isolated.sh COMMAND [ARGS...]
#
# Inside, KV_TEST_ROOT names the temporary directory that backs /opt/kelvara.
#
# With KV_ISOLATED_PID=1 the command also gets a PID namespace of its own
# (with its own /proc): it sees only the processes it starts, so a process
# search finds none of another test's, and every process it leaves behind
# ends with it.
set -euo pipefail

if [ "${KV_ISOLATED_INSIDE:-}" != 1 ]; then
    root=$(mktemp -d /tmp/kv-opt.XXXXXX)
    status=0
    pid_namespace=()
    if [ "${KV_ISOLATED_PID:-}" = 1 ]; then pid_namespace=(--pid --fork --kill-child --mount-proc); fi
    KV_ISOLATED_INSIDE=1 KV_TEST_ROOT="$root" unshare --mount --propagation private "${pid_namespace[@]}" "$0" "$@" ||
        status=$?
    rm -rf "$root"
    exit "$status"
fi

mkdir -p "$KV_TEST_ROOT"/{bin,etc,log,keys,modules,scripts,mnt,var/tasks}
if [ -d /opt/kelvara ]; then
    mount --bind "$KV_TEST_ROOT" /opt/kelvara
else
    # No installation on the host: put a private tmpfs over /opt so that the
    # mount point exists only inside this namespace.
    mount -t tmpfs -o mode=0755 kv-opt /opt
    mkdir /opt/kelvara
    mount --bind "$KV_TEST_ROOT" /opt/kelvara
fi
if [ "${KV_ISOLATED_PID:-}" = 1 ]; then
    # This shell is the namespace's first process: it stays, to reap the
    # daemons (a postmaster detaches) whose parents are gone.
    unset KV_ISOLATED_INSIDE KV_ISOLATED_PID
    status=0
    "$@" || status=$?
    exit "$status"
fi
unset KV_ISOLATED_INSIDE
exec "$@"
