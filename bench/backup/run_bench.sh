#!/usr/bin/env bash
# Side-by-side benchmark of the PostgreSQL module's backups and restore
# against pgBackRest, pg_basebackup and tar | zstd, timed with hyperfine on a
# throwaway PostgreSQL 15 cluster filled by "pgbench -i -s SCALE".
#
#   bench/backup/run_bench.sh [-s SCALE] [-r RUNS] [-W WARMUP] [-p PHASES]
#                             [-w PARENT] [-B BUILDDIR] [-A BUILDDIR] [-o RESULTS.md] [-k]
#
#   -s SCALE    pgbench scale (default 100, about 1.5 GB of data)
#   -r RUNS     timed runs per command (default 3)
#   -W WARMUP   untimed runs per command before them (default 1; restores: 0)
#   -p PHASES   comma list of full,incr,restore (default all three)
#   -w PARENT   where the scratch directory kv-bench.XXXXXX is made (default
#               /tmp); it is removed at the end. It needs room for two copies
#               of the data directory, the WAL and the backups; its path must
#               not contain white space
#   -B BUILDDIR where kv_module_postgresql and tools/kvfd/kvfd are built
#               (default build-bench at the top of the tree; built when missing)
#   -A BUILDDIR a second build of kv_module_postgresql (another revision, built
#               beforehand): the full phase times its full backup too, in the
#               same hyperfine run, so that a change is measured before and
#               after side by side (both use the kvfd of -B)
#   -o FILE     also write the summary table (markdown) to FILE
#   -k          keep the scratch directory (logs, archives, hyperfine exports)
#
# UNTOUCHED=N in the environment adds N tables holding together as much as
# pgbench_accounts, which no phase changes.
# RESTORE_WARMUP=N in the environment gives the restores N warm-up runs
# (default 0: each restore already starts from the same prepared state).
#
# Phases (see bench/README.md for what each figure means):
#   full     full backups, one hyperfine run: tar | zstd -1 -T2, pg_basebackup
#            -Ft with server-side zstd (level 1, 2 workers), pgBackRest full
#            (zst level 1, process-max 2), the module's full backup (-p 2, fast)
#   incr     after updating 3% of pgbench_accounts in runs of 30 rows every
#            1000: the module's archive-WAL, delta, PTRACK and page incrementals and its full
#            backup, with pgBackRest differential and full for reference
#   restore  the module's restore with deployment of a full backup and a
#            pgBackRest restore + pg_ctl start, each until the server accepts
#            connections and has left recovery
#
# Peak resident memory: the module runs under /usr/bin/time -v and kvfd
# through a wrapper that does the same, so each command's table shows both.
#
# Must run as root. Installs hyperfine, pgbackrest, postgresql-15, zstd and time with
# apt-get when missing. The module and kvfd are installed into /opt/kelvara
# inside a private mount namespace (unshare -m) in which a temporary
# directory is bind-mounted on /opt/kelvara: the host's /opt/kelvara is
# neither read nor written. The server runs as the OS user postgres on a free
# 127.0.0.1 port with its socket in the scratch directory; everything is stopped and removed
# on exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

scale=100 runs=3 warmup=1 phases=full,incr,restore work="" build="$repo/build-bench" other="" results="" keep=0
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-0}"; }
while getopts "s:r:W:p:w:B:A:o:kh" opt; do
    case $opt in
        s) scale=$OPTARG ;;
        r) runs=$OPTARG ;;
        W) warmup=$OPTARG ;;
        p) phases=$OPTARG ;;
        w) work=$OPTARG ;;
        B) build=$OPTARG ;;
        A) other=$(realpath "$OPTARG") ;;
        o) results=$OPTARG ;;
        k) keep=1 ;;
        h) usage 0 ;;
        *) usage 1 >&2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "run_bench.sh: must run as root" >&2; exit 1; }

PGBIN=/usr/lib/postgresql/15/bin

# ---------------------------------------------------------------------------
# Outside the namespace: packages, build, then re-run privately.
# ---------------------------------------------------------------------------
if [ "${KV_BENCH_INSIDE:-}" != 1 ]; then
    missing=()
    for p in hyperfine pgbackrest postgresql-15 postgresql-client-15 zstd sudo util-linux iproute2 time; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    if [ ! -x "$build/kv_module_postgresql" ] || [ ! -x "$build/tools/kvfd/kvfd" ]; then
        echo "== building kv_module_postgresql and kvfd into $build"
        cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
        cmake --build "$build" --target kv_module_postgresql kvfd -j2
    fi
    optroot=$(mktemp -d /tmp/kv-bench-opt.XXXXXX)
    status=0
    KV_BENCH_INSIDE=1 KV_BENCH_OPT="$optroot" unshare --mount --propagation private "$0" "$@" || status=$?
    rm -rf "$optroot"
    exit "$status"
fi

# ---------------------------------------------------------------------------
# Inside: a private /opt/kelvara.
# ---------------------------------------------------------------------------
mkdir -p "$KV_BENCH_OPT"/{bin,etc,log,keys,modules,scripts,var/tasks}
if [ -d /opt/kelvara ]; then
    mount --bind "$KV_BENCH_OPT" /opt/kelvara
else
    mount -t tmpfs -o mode=0755 kv-bench-opt /opt
    mkdir /opt/kelvara
    mount --bind "$KV_BENCH_OPT" /opt/kelvara
fi
install -m 0755 "$build/kv_module_postgresql" /opt/kelvara/modules/kv_module_postgresql
install -m 0755 "$build/tools/kvfd/kvfd" /opt/kelvara/bin/kvfd.real
# The ptrack stand-in (tests/ptrack) in the server's extension directory,
# seen only in this namespace: a copy of the directory with it added is
# bound over the host's, which stays untouched.
extension=/usr/share/postgresql/15/extension
mkdir -p "$KV_BENCH_OPT/extension"
cp -a "$extension/." "$KV_BENCH_OPT/extension/"
install -m 0644 "$repo"/tests/ptrack/ptrack* "$KV_BENCH_OPT/extension/"
mount --bind "$KV_BENCH_OPT/extension" "$extension"
MODULE=/opt/kelvara/modules/kv_module_postgresql
OTHER_MODULE=""
if [ -n "$other" ]; then
    # Same file name: the module reads the configuration named after it.
    OTHER_MODULE=/opt/kelvara/modules/other/kv_module_postgresql
    install -D -m 0755 "$other/kv_module_postgresql" "$OTHER_MODULE"
fi
KVFD=/opt/kelvara/bin/kvfd.real

mkdir -p "${work:=/tmp}"
T=$(mktemp -d "$(realpath "$work")/kv-bench.XXXXXX")
case $T in *[[:space:]]*) echo "run_bench.sh: the work directory must not contain white space" >&2; exit 1 ;; esac
chmod 755 "$T"

# shellcheck source=bench/backup/lib.sh
. "$here/lib.sh"

trap cleanup EXIT
trap 'exit 130' INT TERM

setup_cluster
write_module_config
write_pgbackrest_config
fill_cluster

summary_init
for phase in ${phases//,/ }; do
    case $phase in
        full) phase_full ;;
        incr) phase_incr ;;
        restore) phase_restore ;;
        *) echo "run_bench.sh: unknown phase $phase" >&2; exit 1 ;;
    esac
done
summary_print
