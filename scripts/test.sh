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

# One clang tree for both checks that need instrumented code: the unit tests
# once more under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# libFuzzer targets of the input parsers (libraries built with
# -fsanitize=fuzzer-no-link, libFuzzer linked into the fuzz programs only).
# The end-to-end tests are left out of this tree.
if [ "${KV_SKIP_SANITIZERS:-}" != 1 ] || [ "${KV_SKIP_FUZZ:-}" != 1 ]; then
    san_build=${KV_SAN_BUILD_DIR:-build-san}
    KV_BUILD_DIR=$san_build bash scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON -DKV_E2E_TESTS=OFF
fi

if [ "${KV_SKIP_SANITIZERS:-}" != 1 ]; then
    (cd "$san_build" && ctest --output-on-failure -j"$(nproc)" -L unit)
fi

# Each fuzz target runs for a few seconds from its seed corpus
# (bench/fuzz/run_fuzz.sh runs them for longer).
if [ "${KV_SKIP_FUZZ:-}" != 1 ]; then
    for seeds in tests/fuzz/seeds/*/; do
        target=$(basename "$seeds")
        scratch=$(mktemp -d)
        # New inputs go to the scratch directory; the seeds stay unchanged.
        if ! "$san_build/tests/fuzz/kv_fuzz_$target" -max_total_time=3 -rss_limit_mb=2048 -timeout=25 \
            -close_fd_mask=1 -artifact_prefix="$san_build/" "$scratch" "$seeds" >"$scratch.log" 2>&1; then
            cat "$scratch.log"
            echo "test: fuzz target $target failed; the input is in $san_build/" >&2
            exit 1
        fi
        echo "fuzz $target: $(tail -n 1 "$scratch.log")"
        rm -rf "$scratch" "$scratch.log"
    done
fi
