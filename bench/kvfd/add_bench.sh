#!/usr/bin/env bash
# The cost of adding to a large archive (kvfd -u, as the module appends the
# WAL to a finished backup), for two kvfd binaries in one hyperfine run:
#   kvfd -u ARCHIVE --add LIST -m META -z fast -p 2
# where LIST names one 16 MiB file (a WAL segment's size) and ARCHIVE is
# made by KVFD_NEW from DATADIR (see make_pgdata.sh). Before every run the
# archive is cut back to its length and the meta file restored, so each add
# starts from the same archive.
#
#   bench/kvfd/add_bench.sh DATADIR WORKDIR KVFD_OLD KVFD_NEW [RUNS]
#
# RUNS defaults to 5. WORKDIR needs room for one archive of DATADIR.
set -euo pipefail
usage="usage: add_bench.sh DATADIR WORKDIR KVFD_OLD KVFD_NEW [RUNS]"
data=$(realpath "${1:?$usage}")
work=$(realpath -m "${2:?$usage}")
old=$(realpath "${3:?$usage}")
new=$(realpath "${4:?$usage}")
runs=${5:-5}
mkdir -p "$work"
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

archive=$work/data.kvfd
meta=$work/data.meta
(cd "$data" && "$new" -a sha2 -2 -b 16384 -c . -z fast -p 2 -n "$archive" -m "$meta" >/dev/null)
cp "$meta" "$work/data.meta.orig"
length=$(stat -c %s "$archive")

head -c $((16 << 20)) /dev/urandom >"$work/segment"
printf 'KVFD file list:\n   %s : wal/segment\n' "$work/segment" >"$work/add.list"
reset="truncate -s $length '$archive' && cp '$work/data.meta.orig' '$meta'"
add() { echo "'$1' -a sha2 -2 -b 16384 -u '$archive' --add '$work/add.list' -m '$meta' -z fast -p 2 >/dev/null"; }

hyperfine --runs "$runs" --warmup 1 --export-markdown "$work/add.md" \
    --prepare "$reset" -n "kvfd -u (old: $old)" "$(add "$old")" \
    --prepare "$reset" -n "kvfd -u (new: $new)" "$(add "$new")"

echo
echo "Archive: $(awk -v b="$length" 'BEGIN { printf "%.1f", b / 1e6 }') MB," \
    "meta file $(stat -c %s "$work/data.meta.orig") bytes, from $(du -sh "$data" | cut -f1) of data."
cat "$work/add.md"
