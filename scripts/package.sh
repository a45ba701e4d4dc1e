#!/usr/bin/env bash
# Builds the Debian package kelvara-module-postgresql_<version>_amd64.deb:
# the module, kvfd and kv_task_runner under /opt/kelvara, the sample
# configuration as a conffile (/opt/kelvara/etc/kv_module_postgresql.conf:
# an upgrade keeps the administrator's edits; the release's own text stays
# in /opt/kelvara/etc/samples/ for `kv_module_postgresql -u` to merge), and
# the documentation under /usr/share/doc/kelvara-module-postgresql/.
#
#   bash scripts/package.sh [-B BUILD_DIR] [-o OUT_DIR] [-n]
#
# -B build directory (build-package; configured as Release without tests),
# -o where the .deb goes (the current directory), -n use the programs already
# built in BUILD_DIR instead of building them.  Depends: is computed from the
# programs' shared libraries (dpkg-shlibdeps), plus the programs the module
# starts by name.  Prints the package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

build=build-package
out=$PWD
no_build=0
while getopts "B:o:n" opt; do
    case $opt in
        B) build=$OPTARG ;;
        o) out=$OPTARG ;;
        n) no_build=1 ;;
        *) sed -n '2,15p' "$0"; exit 2 ;;
    esac
done

name=kelvara-module-postgresql
version=$(sed -n 's/^Version const version_current{\([0-9]*\), *\([0-9]*\), *\([0-9]*\)};/\1.\2.\3/p' util/version.cpp)
[ -n "$version" ] || { echo "package: no version in util/version.cpp" >&2; exit 1; }
arch=$(dpkg --print-architecture)

if [ "$no_build" != 1 ]; then
    KV_BUILD_DIR=$build KV_BUILD_TYPE=Release KV_BUILD_TARGETS="kv_module_postgresql kvfd kv_task_runner" \
        bash scripts/build.sh -DKV_BUILD_TESTS=OFF
fi

stage=$(mktemp -d /tmp/kv-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
mkdir -p "$root"

# The programs and the sample configuration, where `cmake --install` puts them.
DESTDIR=$root cmake --install "$build" >/dev/null
install -d -m 0755 "$root/opt/kelvara/etc"
install -m 0644 etc/kv_module_postgresql.conf "$root/opt/kelvara/etc/kv_module_postgresql.conf"
programs=("$root/opt/kelvara/modules/kv_module_postgresql" "$root/opt/kelvara/bin/kvfd"
          "$root/opt/kelvara/bin/kv_task_runner")
for p in "${programs[@]}"; do
    [ -x "$p" ] || { echo "package: $p was not built" >&2; exit 1; }
    strip --strip-unneeded "$p"
done

doc=$root/usr/share/doc/$name
install -d -m 0755 "$doc"
install -m 0644 README.md docs/*.md "$doc/"

# Shared-library dependencies, as Debian computes them for its own packages.
mkdir -p "$stage/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O "${programs[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# Programs the module starts by name rather than links (besides those of
# essential packages such as tar and util-linux): ps (procps) and lsof, to
# find a Patroni agent; sudo runs pg_probackup as the database's OS user.
runs="procps, lsof"

size=$(du -sk "$root" | cut -f1)
install -d -m 0755 "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: Kelvara <support@kelvara.invalid>
Installed-Size: $size
Depends: $shlibs, $runs
Recommends: sudo
Section: admin
Priority: optional
Description: Kelvara backup system: the PostgreSQL module
 The command-line program that the Kelvara client daemon starts on the
 database host to back up, restore, check or list one PostgreSQL cluster,
 with the archiver kvfd and kv_task_runner to drive it by hand.
EOF
echo /opt/kelvara/etc/kv_module_postgresql.conf >"$root/DEBIAN/conffiles"

mkdir -p "$out"
deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
