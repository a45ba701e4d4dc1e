#!/usr/bin/env bash
# Side-by-side benchmark of kvfd against tar + zstd on a PostgreSQL data
# directory (see make_pgdata.sh), with hyperfine:
#   create:  kvfd -z fast -p 2            vs  tar -cf - DIR | zstd -1 -T2 > FILE
#   restore: kvfd -r ARCHIVE -d DIR -p 2  vs  zstd -d | tar -x, then sync
# Both restores end with the data on disk (kvfd syncs the file system
# itself; the tar pipeline runs sync). Archive sizes and peak memory (from
# /usr/bin/time) are printed at the end.
#
#   bench/kvfd/run_bench.sh DATADIR WORKDIR [KVFD] [RUNS]
#
# KVFD defaults to /opt/kelvara/bin/kvfd; RUNS to 3. WORKDIR needs room for
# two archives and two restored copies of DATADIR.
set -euo pipefail
data=$(realpath "${1:?usage: run_bench.sh DATADIR WORKDIR [KVFD] [RUNS]}")
work=$(realpath -m "${2:?usage: run_bench.sh DATADIR WORKDIR [KVFD] [RUNS]}")
kvfd=${3:-/opt/kelvara/bin/kvfd}
runs=${4:-3}
mkdir -p "$work"
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

tar_file=$work/data.tar.zst
kv_file=$work/data.kvfd
kv_meta=$work/data.meta
tar_create="tar -cf - -C '$data' . | zstd -1 -T2 -q > '$tar_file'"
kv_create="cd '$data' && '$kvfd' -a sha2 -2 -b 16384 -c . -z fast -p 2 -n '$kv_file' -m '$kv_meta' >/dev/null"
tar_restore="zstd -d -q -c '$tar_file' | tar -xf - -C '$work/tar_out' && sync"
kv_restore="'$kvfd' -a sha2 -2 -b 16384 -r '$kv_file' -d '$work/kv_out' -p 2 >/dev/null"

# Source in the page cache for both, as in a backup of a running server.
tar -cf - -C "$data" . >/dev/null

hyperfine --runs "$runs" --warmup 1 --export-markdown "$work/create.md" \
    -n "tar | zstd -1 -T2" "$tar_create" \
    -n "kvfd -z fast -p 2" "$kv_create"

hyperfine --runs "$runs" --export-markdown "$work/restore.md" \
    --prepare "rm -rf '$work/tar_out' && mkdir -p '$work/tar_out' && sync" \
    --prepare "rm -rf '$work/kv_out' && sync" \
    -n "zstd -d | tar -x + sync" "$tar_restore" \
    -n "kvfd restore -p 2" "$kv_restore"

echo
echo "Peak memory (max resident set, KB):"
/usr/bin/time -f "  kvfd create:  %M" sh -c "$kv_create"
rm -rf "$work/kv_out"
/usr/bin/time -f "  kvfd restore: %M" sh -c "$kv_restore"
echo
echo "Sizes (bytes):"
echo "  data directory: $(du -sb "$data" | cut -f1)"
echo "  tar + zstd -1:  $(stat -c %s "$tar_file")"
echo "  kvfd archive:   $(stat -c %s "$kv_file") (meta file $(stat -c %s "$kv_meta"))"
diff -r "$data" "$work/kv_out" >/dev/null && echo "kvfd restore is identical to the source"
