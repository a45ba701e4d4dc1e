#!/usr/bin/env bash
# Runs a command in a private mount namespace in which /opt/kelvara is a
# fresh, empty installation tree (bin, etc, log, keys, modules, var/tasks).
# Tests therefore never read or write the host's /opt/kelvara, and every
# test process starts from the same state.  Needs root (unshare -m).
#
#   tests/support/isolated.sh COMMAND [ARGS...]
#
# Inside, KV_TEST_ROOT names the temporary directory that backs /opt/kelvara.
set -euo pipefail

if [ "${KV_ISOLATED_INSIDE:-}" != 1 ]; then
    root=$(mktemp -d /tmp/kv-opt.XXXXXX)
    status=0
    KV_ISOLATED_INSIDE=1 KV_TEST_ROOT="$root" unshare --mount --propagation private "$0" "$@" || status=$?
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
unset KV_ISOLATED_INSIDE
exec "$@"
