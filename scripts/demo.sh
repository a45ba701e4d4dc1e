#!/usr/bin/env bash
# The main job, end to end: back up a PostgreSQL 15 cluster with the module,
# destroy it, restore it, and show that the restored server has the same data.
#
#   sudo bash scripts/demo.sh
#
# On a fresh machine it installs the missing packages (scripts/install-deps.sh),
# builds the three programs it installs (scripts/build.sh; no test program),
# and installs the module, the archiver kvfd and
# kv_task_runner into /opt/kelvara.  Then it starts a throwaway PostgreSQL 15
# on 127.0.0.1 (a free port; data, WAL archive and socket directories under a
# temporary directory; run as the OS user postgres), fills it with pgbench,
# takes a full and an incremental backup through kv_task_runner, records a
# checksum of the pgbench tables, stops the server and deletes its data
# directory, restores the chain with deployment through kv_task_runner, waits
# for the restored server and compares the checksum.  At its end it prints
# how long each step took.
#
# It cleans up after itself: servers stopped, temporary directory and the
# demo's media store removed, /opt/kelvara/etc/kv_module_postgresql.conf put
# back as it was.  The installed programs stay in /opt/kelvara.
#
# Environment: KV_BUILD_DIR (build directory, default build),
# KV_DEMO_SKIP_BUILD=1 (use an existing build), KV_DEMO_SCALE (pgbench scale,
# default 5), KV_DEMO_STEP_TIMEOUT (seconds one backup or restore may take,
# default 1800).
set -euo pipefail

cd "$(dirname "$0")/.."
build=${KV_BUILD_DIR:-build}
scale=${KV_DEMO_SCALE:-5}
step_timeout=${KV_DEMO_STEP_TIMEOUT:-1800}
pgbin=/usr/lib/postgresql/15/bin
opt=/opt/kelvara
conf=$opt/etc/kv_module_postgresql.conf
runner=$opt/bin/kv_task_runner
media=demo-$$
resource="PostgreSQL 15"

# Each step's title and duration, printed together at the end.
step_no=0
step_titles=()
step_starts=()
step() {
    step_no=$((step_no + 1))
    step_titles+=("$*")
    step_starts+=("$SECONDS")
    printf '\n=== Step %d: %s\n' "$step_no" "$*"
}
step_times() {
    local i end
    [ "$step_no" -gt 0 ] || return 0
    echo "=== Time per step (seconds)"
    for i in "${!step_titles[@]}"; do
        if [ $((i + 1)) -lt "$step_no" ]; then end=${step_starts[$((i + 1))]}; else end=$SECONDS; fi
        printf '%5d  %d. %s\n' $((end - step_starts[i])) $((i + 1)) "${step_titles[$i]}"
    done
}
fail() {
    printf '\n*** DEMO FAILED: %s\n' "$*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run it as root (it installs into $opt and runs PostgreSQL as the user postgres)"

tmp=""
conf_saved=""
conf_existed=0
cleanup() {
    local status=$?
    set +e
    echo
    echo "=== Cleaning up"
    if [ -n "$tmp" ] && [ -f "$tmp/data/postmaster.pid" ]; then
        runuser -u postgres -- "$pgbin/pg_ctl" -D "$tmp/data" -m immediate -w stop >/dev/null 2>&1
        echo "stopped the server"
    fi
    if [ -n "$conf_saved" ]; then
        if [ "$conf_existed" = 1 ]; then
            cp -p "$conf_saved" "$conf" && echo "put back the earlier $conf"
        else
            rm -f "$conf" && echo "removed the demo's $conf"
        fi
    fi
    rm -rf "${opt:?}/var/media/$media"
    [ -n "$tmp" ] && rm -rf "$tmp" && echo "removed $tmp"
    step_times
    if [ "$status" -eq 0 ]; then
        echo "=== Demo finished: backed up, destroyed and restored with the same data."
    else
        echo "=== Demo ended with status $status."
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------
step "Install the packages the project needs"
bash scripts/install-deps.sh

step "Build into $build"
if [ "${KV_DEMO_SKIP_BUILD:-}" = 1 ]; then
    echo "skipped (KV_DEMO_SKIP_BUILD=1)"
else
    # Only what it installs: the test programs are the test command's business.
    KV_BUILD_DIR=$build KV_BUILD_TARGETS="kv_module_postgresql kvfd kv_task_runner" bash scripts/build.sh
fi

step "Install the module, kvfd and kv_task_runner into $opt"
mkdir -p "$opt"/{bin,modules,etc,log,var/tasks}
cmake --install "$build" >/dev/null
ls -l "$opt/modules/kv_module_postgresql" "$opt/bin/kvfd" "$runner"

# ---------------------------------------------------------------------------
step "Start a throwaway PostgreSQL 15 on 127.0.0.1"
tmp=$(mktemp -d /tmp/kv-demo.XXXXXX)
chmod 755 "$tmp"
data=$tmp/data
archive=$tmp/archive
sock=$tmp/sock
logs=$tmp/logs
catalog=$tmp/catalog
mkdir -p "$archive" "$sock" "$logs"
chown postgres:postgres "$archive" "$sock" "$logs"
port=""
for p in $(seq 54320 54999); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port between 54320 and 54999"
install -d -o postgres -g postgres -m 700 "$data"
runuser -u postgres -- "$pgbin/initdb" -D "$data" -A trust -U postgres >"$logs/initdb.log" 2>&1 ||
    fail "initdb failed: $(tail -5 "$logs/initdb.log")"
cat >>"$data/postgresql.conf" <<EOF
# throwaway cluster of scripts/demo.sh
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$sock'
wal_level = replica
archive_mode = on
archive_command = 'test ! -f $archive/%f && cp %p $archive/%f'
restore_command = 'cp $archive/%f %p'
fsync = off
# The module starts a backup with a spread checkpoint; keep it short here.
checkpoint_timeout = 30s
EOF
runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -l "$logs/server.log" -w start >/dev/null ||
    fail "the server did not start: $(tail -5 "$logs/server.log")"
echo "PostgreSQL 15 on 127.0.0.1:$port, data $data, WAL archive $archive"

psql() { runuser -u postgres -- "$pgbin/psql" -h "$sock" -p "$port" -d postgres -X -Atq -v ON_ERROR_STOP=1 "$@"; }
pgbench() { runuser -u postgres -- "$pgbin/pgbench" -h "$sock" -p "$port" "$@" postgres; }
checksum() {
    psql -c "SELECT
        (SELECT count(*) FROM pgbench_accounts) || ' accounts, ' ||
        (SELECT count(*) FROM pgbench_history) || ' history rows, md5 ' ||
        md5((SELECT string_agg(a::text, ',' ORDER BY aid) FROM pgbench_accounts a) ||
            (SELECT string_agg(b::text, ',' ORDER BY bid) FROM pgbench_branches b) ||
            (SELECT string_agg(t::text, ',' ORDER BY tid) FROM pgbench_tellers t) ||
            coalesce((SELECT string_agg(h::text, ',' ORDER BY h::text) FROM pgbench_history h), ''))"
}

step "Fill it with pgbench (scale $scale)"
pgbench -i -q -s "$scale" >"$logs/pgbench-init.log" 2>&1 || fail "pgbench -i failed: $(tail -5 "$logs/pgbench-init.log")"
psql -c "SELECT pg_size_pretty(pg_database_size('postgres'))" | sed 's/^/database size: /'

# ---------------------------------------------------------------------------
step "Configure the module for this cluster ($conf)"
if [ -e "$conf" ]; then
    conf_existed=1
    conf_saved=$tmp/kv_module_postgresql.conf.saved
    cp -p "$conf" "$conf_saved"
    echo "saved the existing file; it is put back at the end"
else
    conf_saved=$tmp/none
fi
cat >"$conf" <<EOF
# Written by scripts/demo.sh for its throwaway cluster
dbname postgres
username postgres
host 127.0.0.1
port $port
archive_catalog $archive
postgresql_admin postgres
pg_ctl $pgbin/pg_ctl
pg_log $logs/restored-server.log
wal_wait_timeout 120
EOF
cat "$conf"

run_step() {
    # The runner relays SIGTERM from timeout to the module, which cleans up.
    timeout --kill-after=60 "$step_timeout" "$runner" "$@" --catalog "$catalog"
}

step "Full backup through kv_task_runner"
psql -c CHECKPOINT
run_step backup --resource "$resource" --full --media "$media" ||
    fail "the full backup failed (exit $?; see the lines above)"

step "Write a bit with pgbench, then an incremental backup"
pgbench -T 5 -c 2 -n >"$logs/pgbench-run.log" 2>&1 || fail "pgbench failed: $(tail -5 "$logs/pgbench-run.log")"
grep -E '^number of transactions actually processed' "$logs/pgbench-run.log" || true
psql -c CHECKPOINT
run_step backup --resource "$resource" --incr --subtype archive_wal --media "$media" ||
    fail "the incremental backup failed (exit $?; see the lines above)"

step "The catalog"
"$runner" list --catalog "$catalog"

step "Checksum of the data at the last backup"
before=$(checksum)
echo "$before"

step "Stop the server and destroy its data directory"
runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -m fast -w stop >/dev/null
rm -rf "$data"
echo "removed $data"

# ---------------------------------------------------------------------------
step "Restore the chain with deployment through kv_task_runner"
run_step restore --resource "$resource" --data-directory "$data" ||
    fail "the restore failed (exit $?; see the lines above)"

step "Wait for the restored server to accept connections"
ready=0
for _ in $(seq 1 240); do
    if runuser -u postgres -- "$pgbin/pg_isready" -q -h "$sock" -p "$port"; then ready=1; break; fi
    sleep 0.5
done
[ "$ready" = 1 ] || fail "the restored server does not accept connections (its log: $logs/restored-server.log)"
for _ in $(seq 1 240); do
    [ "$(psql -c 'SELECT pg_is_in_recovery()')" = f ] && break
    sleep 0.5
done
echo "accepting connections on 127.0.0.1:$port; in recovery: $(psql -c 'SELECT pg_is_in_recovery()')"

step "Compare the data"
after=$(checksum)
echo "before: $before"
echo "after:  $after"
[ "$before" = "$after" ] || fail "the restored data differs"
echo "SAME DATA"
