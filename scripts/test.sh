#!/usr/bin/env bash
# The test command: installs dependencies, builds, and runs every test.
# Each test runs as root in a private mount namespace (tests/support/isolated.sh),
# so the host's /opt/kelvara is neither needed nor touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# PostgreSQL majors other than Debian's 15, for the end-to-end tests.
bash scripts/install-pg-majors.sh || [ "${KV_ALLOW_MISSING_PG_MAJORS:-}" = 1 ]
bash scripts/build.sh
(cd "${KV_BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)")

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
if [ "${KV_SKIP_SANITIZERS:-}" != 1 ]; then
    KV_BUILD_DIR=${KV_ASAN_BUILD_DIR:-build-asan} KV_BUILD_TYPE=Debug bash scripts/build.sh -DKV_SANITIZE=ON
    (cd "${KV_ASAN_BUILD_DIR:-build-asan}" && ctest --output-on-failure -j"$(nproc)" -L unit)
fi

# The fuzz targets, built with clang and libFuzzer, each run for a few
# seconds from its seed corpus (bench/fuzz/run_fuzz.sh runs them for longer).
if [ "${KV_SKIP_FUZZ:-}" != 1 ]; then
    fuzz_build=${KV_FUZZ_BUILD_DIR:-build-fuzz}
    cmake -S . -B "$fuzz_build" -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF >/dev/null
    cmake --build "$fuzz_build" --target kv_fuzz -j"$(nproc)"
    for seeds in tests/fuzz/seeds/*/; do
        target=$(basename "$seeds")
        scratch=$(mktemp -d)
        # New inputs go to the scratch directory; the seeds stay unchanged.
        if ! "$fuzz_build/tests/fuzz/kv_fuzz_$target" -max_total_time=3 -rss_limit_mb=2048 -timeout=25 \
            -close_fd_mask=1 -artifact_prefix="$fuzz_build/" "$scratch" "$seeds" >"$scratch.log" 2>&1; then
            cat "$scratch.log"
            echo "test: fuzz target $target failed; the input is in $fuzz_build/" >&2
            exit 1
        fi
        echo "fuzz $target: $(tail -n 1 "$scratch.log")"
        rm -rf "$scratch" "$scratch.log"
    done
fi
