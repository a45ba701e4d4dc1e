# Functions of bench/backup/run_bench.sh; sourced by it inside its private
# mount namespace, with T (the work directory), PGBIN, MODULE, scale, runs,
# warmup, keep and results set.
# shellcheck shell=bash disable=SC2154

say() { echo "== $*"; }
as_pg() { runuser -u postgres -- "$@"; }
psql_q() { "$PGBIN/psql" -X -h "$T/sock" -p "$PORT" -U postgres -d postgres -Atq -v ON_ERROR_STOP=1 -c "$1"; }
pg_running() { [ -f "$T/data/PG_VERSION" ] && as_pg "$PGBIN/pg_ctl" -D "$T/data" status >/dev/null 2>&1; }
stop_server() { if pg_running; then as_pg "$PGBIN/pg_ctl" -D "$T/data" -m "${1:-fast}" -w stop >/dev/null || true; fi; }
PGBR="runuser -u postgres -- pgbackrest"

cleanup() {
    local status=$?
    set +e
    stop_server immediate
    if [ "$status" -ne 0 ] && [ -d "$T/log" ]; then
        echo "run_bench.sh: failed (exit $status); last lines of the logs:" >&2
        for f in "$T"/log/*; do
            [ -f "$f" ] || continue
            echo "--- $f" >&2
            tail -n 15 "$f" >&2
        done
    fi
    if [ "$keep" = 1 ]; then
        echo "work directory kept: $T"
    else
        rm -rf "$T"
    fi
}

free_port() {
    local p
    for _ in $(seq 500); do
        p=$((40000 + RANDOM % 20000))
        if [ -z "$(ss -Hltn "sport = :$p")" ]; then
            echo "$p"
            return 0
        fi
    done
    echo "run_bench.sh: no free port found" >&2
    return 1
}

# Switches to a new WAL segment and waits until the archiver has archived
# the one it closed.
wait_archived() {
    local seg last
    seg=$(psql_q "SELECT pg_walfile_name(pg_switch_wal())")
    for _ in $(seq 6000); do
        last=$(psql_q "SELECT coalesce(last_archived_wal, '') FROM pg_stat_archiver")
        [[ "${last:0:24}" < "$seg" ]] || return 0
        sleep 0.1
    done
    echo "run_bench.sh: WAL archiving did not reach $seg; archiver: $(psql_q 'SELECT * FROM pg_stat_archiver')" >&2
    return 1
}

# Helper scripts the timed commands and the server call; they get the
# paths baked in so that hyperfine's sh needs no environment.
write_helpers() {
    local b=$T/bin
    mkdir -p "$b"

    # archive_command (pgBackRest wants its name in it): a copy into the module's archive_catalog; a second
    # copy into the mirror while the incremental phase needs one; a push into
    # the pgBackRest repository while that is switched on.
    cat >"$b/archive_wal_and_pgbackrest.sh" <<EOF
#!/bin/sh
set -e
cp "\$1" "$T/archive/\$2"
[ ! -e "$T/flags/mirror" ] || cp "\$1" "$T/archive.mirror/\$2"
[ ! -e "$T/flags/pgbackrest" ] || exec pgbackrest --config=$T/pgbackrest/pgbackrest.conf --stanza=bench archive-push "\$1"
EOF

    cat >"$b/checkpoint.sh" <<EOF
#!/bin/sh
exec "$PGBIN/psql" -X -h "$T/sock" -p "$PORT" -U postgres -d postgres -Atq -c CHECKPOINT
EOF

    # Ends when the server accepts connections and has left recovery.
    cat >"$b/wait_ready.sh" <<EOF
#!/bin/sh
i=0
while [ \$i -lt 12000 ]; do
    r=\$("$PGBIN/psql" -X -h "$T/sock" -p "$PORT" -U postgres -d postgres -Atqc 'SELECT pg_is_in_recovery()' 2>/dev/null) && [ "\$r" = f ] && exit 0
    sleep 0.05
    i=\$((i + 1))
done
echo "wait_ready.sh: the server did not come up" >&2
exit 1
EOF

    # One backup through the module: module_backup.sh NAME ARGS...
    # Fails on a non-zero exit and on a fallback to a full backup.
    cat >"$b/module_backup.sh" <<EOF
#!/bin/sh
name=\$1
shift
out="$T/log/module-\$name.out"
status=0
echo "\$name" >"$T/flags/command"
/usr/bin/time -v -a -o "$T/log/rss-module-\$name" "\${KV_BENCH_MODULE:-$MODULE}" "\$@" -b postgresql -d "$T/ops" -n "\$name" -p 2 -z 2 --autonomous >"\$out" 2>&1 || status=\$?
cat "\$out" >>"$T/log/module-all.log"
if [ \$status -ne 0 ]; then echo "module backup \$name: exit \$status (\$out)" >&2; exit 1; fi
if grep -q 'SET BACKUP TYPE TO FULL' "\$out"; then echo "module backup \$name fell back to a full backup (\$out)" >&2; exit 1; fi
exit 0
EOF

    # The module's WAL archive as it stood after the reference backup:
    # every segment archived since, from the mirror (the module removes the
    # WAL it has backed up). reset_archive.sh STOP_WAL [START_WAL]: with
# START_WAL, also that segment and those after it (the page incremental
# decodes the WAL from the reference backup's start).
    cat >"$b/reset_archive.sh" <<EOF
#!/bin/bash
find "$T/archive" -mindepth 1 -delete
for f in "$T"/archive.mirror/*; do
    [ -e "\$f" ] || continue
    n=\${f##*/}
    if [[ "\${n:0:24}" > "\$1" ]] || { [ -n "\${2:-}" ] && ! [[ "\${n:0:24}" < "\$2" ]]; }; then cp -p "\$f" "$T/archive/"; fi
done
exit 0
EOF

    # Before each restore: the server running on a cluster (the module's
    # restore needs it up at its start and stops it itself), the restore
    # directory empty, dirty pages written back.
    cat >"$b/ready_for_restore.sh" <<EOF
#!/bin/sh
if ! { [ -f "$T/data/PG_VERSION" ] && runuser -u postgres -- "$PGBIN/pg_ctl" -D "$T/data" status >/dev/null 2>&1; }; then
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$T/data" -l "$T/log/server.log" -w start >/dev/null || exit 1
    "$b/wait_ready.sh" || exit 1
fi
find "$T/rest" -mindepth 1 -delete
sync
EOF

    chmod 0755 "$b"/*.sh

    # kvfd as the module starts it, measured: the peak resident memory of
    # every run goes to log/rss-kvfd-<command> (the command named in
    # flags/command by the script that started the module).
    cat >/opt/kelvara/bin/kvfd <<EOF
#!/bin/sh
exec /usr/bin/time -v -a -o "$T/log/rss-kvfd-\$(cat "$T/flags/command" 2>/dev/null || echo other)" "$KVFD" "\$@"
EOF
    chmod 0755 /opt/kelvara/bin/kvfd
}

setup_cluster() {
    mkdir -p "$T"/{data,sock,archive,archive.mirror,ops,rest,out,log,flags} "$T"/pgbackrest/{repo,lock,spool}
    chown postgres: "$T"/{data,sock,archive,archive.mirror,log}
    chown -R postgres: "$T/pgbackrest"
    chmod 700 "$T/data"
    PORT=$(free_port)
    write_helpers
    say "PostgreSQL 15 in $T/data on 127.0.0.1:$PORT"
    as_pg "$PGBIN/initdb" -D "$T/data" -A trust -U postgres >"$T/log/initdb.log"
    cat >>"$T/data/postgresql.conf" <<EOF

# bench/backup/run_bench.sh
port = $PORT
listen_addresses = '127.0.0.1'
unix_socket_directories = '$T/sock'
archive_mode = on
archive_command = '$T/bin/archive_wal_and_pgbackrest.sh %p %f'
restore_command = 'cp $T/archive/%f %p'
# New segments are zero-filled rather than recycled, so that a segment closed
# early by a backup compresses to its written part in every tool.
wal_recycle = off
max_wal_size = 4GB
# The ptrack stand-in of tests/ptrack (the setting only has to be non-zero).
ptrack.map_size = '64MB'
EOF
    as_pg "$PGBIN/pg_ctl" -D "$T/data" -l "$T/log/server.log" -w start >/dev/null
}

write_module_config() {
    cat >/opt/kelvara/etc/kv_module_postgresql.conf <<EOF
host 127.0.0.1
port $PORT
username postgres
dbname postgres
archive_catalog $T/archive
pg_ctl $PGBIN/pg_ctl
postgresql_admin postgres
pg_log $T/log/server.log
pg_waldump $PGBIN/pg_waldump
EOF
}

write_pgbackrest_config() {
    cat >"$T/pgbackrest/pgbackrest.conf" <<EOF
[global]
repo1-path=$T/pgbackrest/repo
repo1-retention-full=9999
compress-type=zst
compress-level=1
process-max=2
start-fast=y
archive-check=y
lock-path=$T/pgbackrest/lock
spool-path=$T/pgbackrest/spool
log-path=$T/pgbackrest
log-level-console=warn
log-level-file=off

[bench]
pg1-path=$T/data
pg1-port=$PORT
pg1-socket-path=$T/sock
EOF
    chown postgres: "$T/pgbackrest/pgbackrest.conf"
    PGBR="runuser -u postgres -- pgbackrest --config=$T/pgbackrest/pgbackrest.conf --stanza=bench"
}

fill_cluster() {
    say "pgbench -i -s $scale"
    "$PGBIN/pgbench" -h "$T/sock" -p "$PORT" -U postgres -i -s "$scale" -q postgres >"$T/log/pgbench-init.log" 2>&1
    psql_q "CREATE EXTENSION IF NOT EXISTS pageinspect; CREATE EXTENSION IF NOT EXISTS ptrack; CHECKPOINT"
    # UNTOUCHED=N adds N tables that hold together as much as
    # pgbench_accounts and that no phase changes.
    local i
    for ((i = 0; i < ${UNTOUCHED:-0}; i++)); do
        psql_q "CREATE TABLE untouched_$i AS SELECT * FROM pgbench_accounts WHERE aid % ${UNTOUCHED} = $i" >/dev/null
    done
    # Vacuumed now, as pgbench vacuums its own tables: autovacuum would
    # otherwise visit them between the backups.
    [ "${UNTOUCHED:-0}" -eq 0 ] || { psql_q "VACUUM (FREEZE, ANALYZE)" && psql_q "CHECKPOINT"; } >/dev/null
    wait_archived
    # Start from an empty WAL archive; pgBackRest archives from here on.
    find "$T/archive" -mindepth 1 -delete
    touch "$T/flags/pgbackrest"
    $PGBR stanza-create >"$T/log/pgbackrest-stanza.log" 2>&1
    $PGBR check >>"$T/log/pgbackrest-stanza.log" 2>&1
    DATA_BYTES=$(du -sb --exclude=./pg_wal "$T/data" | cut -f1)
    WAL_BYTES=$(du -sb "$T/data/pg_wal" | cut -f1)
    ROWS=$(psql_q "SELECT count(*) FROM pgbench_accounts")
}

# ---------------------------------------------------------------------------
# Figures
# ---------------------------------------------------------------------------
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
# Median seconds of command NAME in hyperfine's CSV export.
median() { awk -F, -v n="$2" '$1 == n || $1 == "\"" n "\"" { printf "%.2f", $4 }' "$1"; }
files_bytes() { local s=0 f; for f in "$@"; do [ -f "$f" ] && s=$((s + $(stat -c %s "$f"))); done; echo "$s"; }
dir_bytes() { du -sb "$1" | cut -f1; }
module_bytes() { files_bytes "$T/ops/$1.kvfd" "$T/ops/$1.snap"; }
pgbr_label() { find "$T/pgbackrest/repo/backup/bench" -mindepth 1 -maxdepth 1 -type d -name "*$1" -printf '%f\n' | sort | tail -n 1; }
pgbr_bytes() { dir_bytes "$T/pgbackrest/repo/backup/bench/$1"; }
# Largest "Maximum resident set size" in a /usr/bin/time -v log, in MB.
peak_mb() {
    [ -f "$1" ] || { printf -- "-"; return; }
    awk -F': ' '/Maximum resident set size/ { if ($2 > m) m = $2 } END { if (m) printf "%.1f", m / 1024; else printf "-" }' "$1"
}
# rss_row LABEL COMMAND-NAME: the module's and kvfd's peaks over its runs.
rss_row() { echo "| $1 | $(peak_mb "$T/log/rss-module-$2") | $(peak_mb "$T/log/rss-kvfd-$2") |"; }
# The part of module archive NAME that is WAL: its WAL segments packed
# alone by kvfd with the module's settings (fast, 16 KiB blocks), in bytes.
wal_part_bytes() {
    local d=$T/out/walpart-$1 f n
    rm -rf "$d" && mkdir -p "$d/files"
    "$KVFD" -l "$T/ops/$1.kvfd" | while IFS= read -r n; do
        f=${n##*/}
        if [[ $f =~ ^[0-9A-F]{24}$ ]] && [ -f "$T/archive.mirror/$f" ]; then cp "$T/archive.mirror/$f" "$d/files/"; fi
    done
    if [ -z "$(ls -A "$d/files")" ]; then echo 0; return; fi
    (cd "$d/files" && "$KVFD" -a sha2 -2 -b 16384 -c . -z fast -p 2 -n "$d/wal.kvfd" -m "$d/wal.meta" >/dev/null)
    stat -c %s "$d/wal.kvfd"
}

summary_init() {
    SUMMARY=$T/out/summary.md
    {
        echo "# Backup benchmark, pgbench scale $scale ($ROWS accounts)"
        echo
        echo "Data directory $(mb "$DATA_BYTES") MB without pg_wal ($(mb "$WAL_BYTES") MB in pg_wal)."
        echo "hyperfine: $runs timed runs per command, $warmup warm-up (restores: ${RESTORE_WARMUP:-0}); medians in seconds."
        echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))," \
            "$(free -g | awk '/^Mem/ { print $2 }') GiB, kernel $(uname -r), load at start $(cut -d' ' -f1-3 /proc/loadavg)."
    } >"$SUMMARY"
}

summary_print() {
    echo
    cat "$SUMMARY"
    if [ -n "$results" ]; then cp "$SUMMARY" "$results"; fi
}

HF_OPTS=()
hf() { hyperfine --runs "$runs" --style basic "${HF_OPTS[@]}" "$@"; }

# ---------------------------------------------------------------------------
# Phases
# ---------------------------------------------------------------------------
# full_row NAME SECONDS BYTES TAR_SECONDS PGBACKREST_SECONDS
full_row() {
    echo "| $1 | $2 | $(ratio "$2" "$4") | $(ratio "$2" "$5") | $(mb "$3") | $(ratio "$3" "$DATA_BYTES") |"
}

phase_full() {
    say "full backups"
    local o=$T/out ck=$T/bin/checkpoint.sh csv=$T/out/full.csv
    local n_tar="tar | zstd -1 -T2" n_bb="pg_basebackup -Ft server-zstd:1 workers=2" \
        n_br="pgBackRest full zst:1 process-max=2" n_mod="module full -p 2 fast"
    # The second build (-A), timed in the same run.
    local n_other="module full -p 2 fast (build -A)" other_cmd=()
    if [ -n "$OTHER_MODULE" ]; then
        other_cmd=(--prepare "rm -rf $T/ops/full_other.*; $ck" -n "$n_other"
            "env KV_BENCH_MODULE=$OTHER_MODULE $T/bin/module_backup.sh full_other -1")
    fi
    hf --warmup "$warmup" --export-csv "$csv" --export-markdown "$T/out/full.md" \
        --prepare "rm -f $o/data.tar.zst; $ck" -n "$n_tar" \
        "tar -cf - -C $T/data . 2>/dev/null | zstd -1 -T2 -q -f -o $o/data.tar.zst && sync $o/data.tar.zst" \
        --prepare "rm -rf $o/pgbb; $ck" -n "$n_bb" \
        "$PGBIN/pg_basebackup -h $T/sock -p $PORT -U postgres -D $o/pgbb -Ft -c fast -X fetch --compress=server-zstd:level=1,workers=2" \
        --prepare "$ck" -n "$n_br" "$PGBR --type=full backup" \
        --prepare "rm -rf $T/ops/full.*; $ck" -n "$n_mod" "$T/bin/module_backup.sh full -1" \
        "${other_cmd[@]}"

    local t_tar t_bb t_br t_mod s_tar s_bb s_br s_mod
    t_tar=$(median "$csv" "$n_tar") t_bb=$(median "$csv" "$n_bb")
    t_br=$(median "$csv" "$n_br") t_mod=$(median "$csv" "$n_mod")
    s_tar=$(stat -c %s "$o/data.tar.zst") s_bb=$(dir_bytes "$o/pgbb")
    s_br=$(pgbr_bytes "$(pgbr_label F)") s_mod=$(module_bytes full)
    {
        echo
        echo "## Full backup (one hyperfine run)"
        echo
        echo "| Command | Median s | × tar\\|zstd | × pgBackRest | Size MB | Size × data |"
        echo "|---|---|---|---|---|---|"
        full_row "tar \\| zstd -1 -T2" "$t_tar" "$s_tar" "$t_tar" "$t_br"
        full_row "$n_bb" "$t_bb" "$s_bb" "$t_tar" "$t_br"
        full_row "$n_br" "$t_br" "$s_br" "$t_tar" "$t_br"
        full_row "$n_mod" "$t_mod" "$s_mod" "$t_tar" "$t_br"
        if [ -n "$OTHER_MODULE" ]; then
            local t_other
            t_other=$(median "$csv" "$n_other")
            full_row "$n_other" "$t_other" "$(module_bytes full_other)" "$t_tar" "$t_br"
            echo
            echo "Module full / the same with build -A: **$(ratio "$t_mod" "$t_other")** (time)."
        fi
        echo
        echo "Module full / pgBackRest full: **$(ratio "$t_mod" "$t_br")** (time)."
        echo
        echo "| Peak resident memory, MB | module (largest of it and its children) | kvfd |"
        echo "|---|---|---|"
        rss_row "$n_mod" full
    } >>"$SUMMARY"
}

phase_incr() {
    say "incremental backups"
    local ck=$T/bin/checkpoint.sh csv=$T/out/incr.csv start stop lsn pages_before pages_after changed
    find "$T/archive.mirror" -mindepth 1 -delete
    touch "$T/flags/mirror"
    "$ck"
    # A page chain starts from a full backup taken for it (it keeps its
    # start segment for the next analysis); the other subtypes ignore that.
    "$T/bin/module_backup.sh" base -1 -e incremental_subtype:page
    stop=$(sed -n 's/^MODULE SETTING:stop_wal_location://p' "$T/log/module-base.out" | tail -n 1)
    [[ $stop =~ ^[0-9A-F]{24}$ ]] || stop=000000000000000000000000
    start=$(sed -n 's/^MODULE SETTING:start_wal_location://p' "$T/log/module-base.out" | tail -n 1)
    [[ $start =~ ^[0-9A-F]{24}$ ]] || start=$stop
    $PGBR --type=full backup
    local base_label
    base_label=$(pgbr_label F)

    pages_before=$(psql_q "SELECT pg_relation_size('pgbench_accounts') / 8192")
    lsn=$(psql_q "SELECT pg_current_wal_lsn()")
    say "updating 3% of pgbench_accounts (runs of 30 rows every 1000)"
    psql_q "UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE (aid - 1) % 1000 < 30; CHECKPOINT" >/dev/null
    pages_after=$(psql_q "SELECT pg_relation_size('pgbench_accounts') / 8192")
    changed=$(psql_q "SELECT count(*) FROM generate_series(0, pg_relation_size('pgbench_accounts') / 8192 - 1) b
                      WHERE (page_header(get_raw_page('pgbench_accounts', b))).lsn > '$lsn'")
    wait_archived

    local n_wal="module archive-WAL incremental" n_delta="module delta incremental" \
        n_ptrack="module PTRACK incremental" n_page="module page incremental" n_diff="pgBackRest diff" n_full="module full" n_brfull="pgBackRest full"
    local reset="$T/bin/reset_archive.sh $stop"
    hf --warmup "$warmup" --export-csv "$csv" --export-markdown "$T/out/incr.md" \
        --prepare "$reset && rm -rf $T/ops/incwal.* && $ck" -n "$n_wal" \
        "$T/bin/module_backup.sh incwal -2 -s $T/ops/base.snap -e incremental_subtype:archive_wal" \
        --prepare "$reset && rm -rf $T/ops/incdelta.* && $ck" -n "$n_delta" \
        "$T/bin/module_backup.sh incdelta -2 -s $T/ops/base.snap -e incremental_subtype:delta" \
        --prepare "$reset && rm -rf $T/ops/incptrack.* && $ck" -n "$n_ptrack" \
        "$T/bin/module_backup.sh incptrack -2 -s $T/ops/base.snap -e incremental_subtype:ptrack" \
        --prepare "$reset $start && rm -rf $T/ops/incpage.* && $ck" -n "$n_page" \
        "$T/bin/module_backup.sh incpage -2 -s $T/ops/base.snap -e incremental_subtype:page" \
        --prepare "$ck" -n "$n_diff" "$PGBR --type=diff backup" \
        --prepare "$reset && rm -rf $T/ops/full2.* && $ck" -n "$n_full" "$T/bin/module_backup.sh full2 -1" \
        --prepare "$ck" -n "$n_brfull" "$PGBR --type=full backup"
    rm -f "$T/flags/mirror"

    local t_page s_page w_page
    t_page=$(median "$csv" "$n_page") s_page=$(module_bytes incpage) w_page=$(wal_part_bytes incpage)
    local t_wal t_delta t_ptrack t_diff t_full t_brfull s_wal s_delta s_ptrack s_diff s_full s_base s_brfull
    t_wal=$(median "$csv" "$n_wal") t_delta=$(median "$csv" "$n_delta") t_diff=$(median "$csv" "$n_diff")
    t_ptrack=$(median "$csv" "$n_ptrack") s_ptrack=$(module_bytes incptrack)
    t_full=$(median "$csv" "$n_full") t_brfull=$(median "$csv" "$n_brfull")
    s_wal=$(module_bytes incwal) s_delta=$(module_bytes incdelta) s_full=$(module_bytes full2)
    local w_wal w_delta w_full
    w_wal=$(wal_part_bytes incwal) w_delta=$(wal_part_bytes incdelta) w_full=$(wal_part_bytes full2)
    s_base=$(pgbr_bytes "$base_label") s_diff=$(pgbr_bytes "$(pgbr_label D)") s_brfull=$(pgbr_bytes "$(pgbr_label F)")
    {
        echo
        echo "## Incrementals after updating 3% of pgbench_accounts (one hyperfine run)"
        echo
        echo "$(psql_q "SELECT 30 * ($ROWS / 1000)") rows updated in runs of 30 every 1000;" \
            "$changed of the table's $pages_after pages ($pages_before before the update)" \
            "carry a newer LSN: $(awk -v c="$changed" -v p="$pages_before" 'BEGIN { printf "%.1f", 100 * c / p }')%" \
            "of its pages before the update."
        echo
        echo "| Command | Median s | × own full (time) | Size MB | × own full (size) |"
        echo "|---|---|---|---|---|"
        echo "| $n_wal | $t_wal | $(ratio "$t_wal" "$t_full") | $(mb "$s_wal") | $(ratio "$s_wal" "$s_full") |"
        echo "| $n_delta | $t_delta | $(ratio "$t_delta" "$t_full") | $(mb "$s_delta") | $(ratio "$s_delta" "$s_full") |"
        echo "| $n_ptrack | $t_ptrack | $(ratio "$t_ptrack" "$t_full") | $(mb "$s_ptrack") | $(ratio "$s_ptrack" "$s_full") |"
        echo "| $n_page | $t_page | $(ratio "$t_page" "$t_full") | $(mb "$s_page") | $(ratio "$s_page" "$s_full") |"
        echo "| $n_full | $t_full | 1.00 | $(mb "$s_full") | 1.00 |"
        echo "| $n_diff | $t_diff | $(ratio "$t_diff" "$t_brfull") | $(mb "$s_diff") | $(ratio "$s_diff" "$s_base") |"
        echo "| $n_brfull | $t_brfull | 1.00 | $(mb "$s_brfull") | 1.00 |"
        echo
        echo "The module's incrementals are measured against the module's full backup of the same run;" \
            "pgBackRest's differential against its full backup (its size against the full it is based on)."
        echo
        echo "| Archive part, MB | data | WAL | data × full's data |"
        echo "|---|---|---|---|"
        echo "| $n_delta | $(mb "$((s_delta - w_delta))") | $(mb "$w_delta") | **$(ratio "$((s_delta - w_delta))" "$((s_full - w_full))")** |"
        echo "| $n_page | $(mb "$((s_page - w_page))") | $(mb "$w_page") | $(ratio "$((s_page - w_page))" "$((s_full - w_full))") |"
        echo "| $n_wal | $(mb "$((s_wal - w_wal))") | $(mb "$w_wal") | $(ratio "$((s_wal - w_wal))" "$((s_full - w_full))") |"
        echo "| $n_full | $(mb "$((s_full - w_full))") | $(mb "$w_full") | 1.00 |"
        echo
        echo "WAL: the archive's WAL segments packed alone by kvfd with the same settings; data: the rest of the archive."
        echo
        echo "| Peak resident memory, MB | module (largest of it and its children) | kvfd |"
        echo "|---|---|---|"
        rss_row "$n_wal" incwal
        rss_row "$n_delta" incdelta
        rss_row "$n_page" incpage
        rss_row "$n_full" full2
    } >>"$SUMMARY"
}

phase_restore() {
    say "restores"
    local ck=$T/bin/checkpoint.sh csv=$T/out/restore.csv expected label got
    expected=$(psql_q "SELECT count(*) || ':' || sum(abalance) FROM pgbench_accounts")
    "$ck"
    "$T/bin/module_backup.sh" rfull -1
    $PGBR --type=full backup
    label=$(pgbr_label F)
    # Restored servers archive on new timelines; keep them out of the
    # repository so that every restore sees the same one.
    rm -f "$T/flags/pgbackrest" "$T/flags/mirror"

    local n_mod="module restore + deployment" n_br="pg_ctl stop + rm + pgBackRest restore + pg_ctl start"
    echo restore >"$T/flags/command"
    local mod_restore="/usr/bin/time -v -a -o $T/log/rss-module-restore $MODULE -r $T/ops/rfull.kvfd -d $T/rest -M $T/ops/rfull.snap -p 2 --autonomous \
-e last:true,data_directory:$T/data,pg_version:15,config_file:$T/data/postgresql.conf >>$T/log/module-restore.out 2>&1 \
&& $T/bin/wait_ready.sh"
    local br_restore="runuser -u postgres -- $PGBIN/pg_ctl -D $T/data -m fast -w stop >/dev/null \
&& find $T/data -mindepth 1 -delete && $PGBR --set=$label --type=immediate --target-action=promote restore \
&& runuser -u postgres -- $PGBIN/pg_ctl -D $T/data -l $T/log/server.log -w start >/dev/null && $T/bin/wait_ready.sh"
    hf --warmup "${RESTORE_WARMUP:-0}" --export-csv "$csv" --export-markdown "$T/out/restore.md" \
        --prepare "$T/bin/ready_for_restore.sh" -n "$n_mod" "$mod_restore" \
        --prepare "$T/bin/ready_for_restore.sh" -n "$n_br" "$br_restore"

    # Both restored clusters must hold what was backed up.
    got=$(psql_q "SELECT count(*) || ':' || sum(abalance) FROM pgbench_accounts")
    [ "$got" = "$expected" ] || { echo "pgBackRest restore: data $got, expected $expected" >&2; return 1; }
    "$T/bin/ready_for_restore.sh"
    sh -c "$mod_restore"
    got=$(psql_q "SELECT count(*) || ':' || sum(abalance) FROM pgbench_accounts")
    [ "$got" = "$expected" ] || { echo "module restore: data $got, expected $expected" >&2; return 1; }

    local t_mod t_br
    t_mod=$(median "$csv" "$n_mod") t_br=$(median "$csv" "$n_br")
    {
        echo
        echo "## Restore of a full backup until the server accepts connections (one hyperfine run)"
        echo
        echo "| Command | Median s | × pgBackRest |"
        echo "|---|---|---|"
        echo "| $n_mod | $t_mod | $(ratio "$t_mod" "$t_br") |"
        echo "| $n_br | $t_br | 1.00 |"
        echo
        echo "| Peak resident memory, MB | module (largest of it and its children) | kvfd |"
        echo "|---|---|---|"
        rss_row "$n_mod" restore
        echo
        echo "Archive restored: module $(mb "$(module_bytes rfull)") MB, pgBackRest $(mb "$(pgbr_bytes "$label")") MB." \
            "Both restored clusters were checked: $ROWS accounts, same balance sum as at the backup."
    } >>"$SUMMARY"
}
