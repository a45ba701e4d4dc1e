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
