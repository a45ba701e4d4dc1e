#!/usr/bin/env bash
# isolated.sh with a PID namespace of its own (KV_ISOLATED_PID=1).
KV_ISOLATED_PID=1 exec "$(dirname "$0")/isolated.sh" "$@"
