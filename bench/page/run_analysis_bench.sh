#!/bin/bash
# Peak memory and time of the page incremental's WAL analysis beside
# pg_waldump alone, over the same range of archived WAL generated with
# pgbench.  Measures, never judges.  Run as root (the cluster runs as
# postgres) after building the target waldump_analysis_bench:
#
#     bench/page/run_analysis_bench.sh BUILD_DIR [WAL_MB]     # default 2048
set -euo pipefail
build=${1:?build directory}
wal_mb=${2:-2048}
bin=/usr/lib/postgresql/15/bin
driver=$(realpath "$build")/tests/unit/postgresql_backup/waldump_analysis_bench
root=$(mktemp -d /tmp/kv-page-bench-XXXXXX)
chown postgres "$root"
as_pg() { runuser -u postgres -- "$@"; }
trap 'as_pg $bin/pg_ctl -D "$root/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf "$root"' EXIT

as_pg mkdir "$root/archive"
as_pg $bin/initdb -D "$root/data" -A trust >/dev/null
cat >> "$root/data/postgresql.conf" <<CONF
port = 54999
listen_addresses = ''
unix_socket_directories = '$root'
archive_mode = on
archive_command = 'cp %p $root/archive/%f'
max_wal_size = 4GB
synchronous_commit = off
CONF
as_pg $bin/pg_ctl -D "$root/data" -l "$root/server.log" -w start >/dev/null
psql_() { as_pg $bin/psql -h "$root" -p 54999 -qAt postgres -c "$1"; }
as_pg $bin/pgbench -h "$root" -p 54999 -i -s 20 -q postgres >/dev/null 2>&1
start=$(psql_ "SELECT pg_walfile_name(pg_current_wal_lsn())")
# pgbench transactions, and whole-table updates between them for volume.
while [ $(( $(du -sm "$root/archive" | cut -f1) )) -lt "$wal_mb" ]; do
    as_pg $bin/pgbench -h "$root" -p 54999 -n -c 2 -T 10 postgres >/dev/null 2>&1
    psql_ "UPDATE pgbench_accounts SET abalance = abalance + 1"
done
end=$(psql_ "SELECT pg_walfile_name(pg_switch_wal())")
while [ ! -f "$root/archive/$end" ]; do sleep 1; done
echo "WAL: $(du -sm "$root/archive" | cut -f1) MB, $start .. $end"

echo "== pg_waldump alone"
/usr/bin/time -v $bin/pg_waldump -p "$root/archive" "$start" "$end" 2>"$root/time1" >/dev/null || true
grep -E "Elapsed|Maximum resident" "$root/time1"
echo "== analysis (module code)"
/usr/bin/time -v "$driver" $bin/pg_waldump "$root/archive" "$start" "$end" "$root/data" 15 2>"$root/time2"
grep -E "Elapsed|Maximum resident" "$root/time2"
