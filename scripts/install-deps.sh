#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: when everything is present it changes nothing.
set -euo pipefail

packages=(
    # tool chain
    g++ cmake make pkg-config
    ccache  # scripts/build.sh compiles through it when present
    clang libclang-rt-dev  # the fuzz targets: clang and libFuzzer
    # libraries
    libboost1.81-dev
    libboost-program-options1.81-dev libboost-filesystem1.81-dev libboost-json1.81-dev
    libboost-regex1.81-dev libboost-thread1.81-dev libboost-date-time1.81-dev
    libpqxx-dev libpq-dev libcurl4-openssl-dev libssl-dev libzstd-dev
    # tests
    googletest libgtest-dev libgmock-dev
    # programs the module and its tests drive
    procps util-linux sudo openssl postgresql-15 postgresql-client-15 zstd
    libengine-gost-openssl  # GOST provider of OpenSSL: the cipher of the storages file
    python3  # the fake storage of the Tatlin tests
    # Patroni clusters: the module finds the agent with ps and lsof; the
    # tests run a real cluster (etcd, Patroni) and poll it with curl
    lsof patroni python3-etcd etcd-server etcd-client curl
    # OS snapshot tests: ext4 file systems in loop images (mkfs.ext4; losetup,
    # fsfreeze, findmnt, lsblk come with util-linux and mount)
    e2fsprogs mount
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
