#!/usr/bin/env bash
# Builds a PostgreSQL 15 data directory filled by "pgbench -i -s SCALE" for
# the kvfd benchmark, then stops the server so the directory is quiescent.
#
#   bench/kvfd/make_pgdata.sh DIR [SCALE]     (SCALE defaults to 100, ~1.6 GB)
#
# Needs root (it runs PostgreSQL as the "postgres" account) and the
# postgresql-15 package.
set -euo pipefail
dir=${1:?usage: make_pgdata.sh DIR [SCALE]}
scale=${2:-100}
bin=/usr/lib/postgresql/15/bin
port=${KV_BENCH_PORT:-54329}
log=$(mktemp /tmp/kvfd-bench-pg.XXXXXX.log)
chown postgres: "$log"

mkdir -p "$dir"
chown postgres: "$dir"
chmod 700 "$dir"
run() { runuser -u postgres -- "$@"; }
run "$bin/initdb" -D "$dir" -A trust >/dev/null
run "$bin/pg_ctl" -D "$dir" -o "-p $port -k /tmp -c listen_addresses=''" -l "$log" -w start >/dev/null
trap 'run "$bin/pg_ctl" -D "$dir" -m fast -w stop >/dev/null' EXIT
run pgbench -h /tmp -p "$port" -i -s "$scale" -q postgres
run psql -h /tmp -p "$port" -q -c CHECKPOINT postgres
echo "data directory ready: $dir ($(du -sh "$dir" | cut -f1))"
