#!/usr/bin/env bash
# Builds everything and runs every test under Wine (with a virtual X display).
set -euo pipefail
source "$(dirname "$0")/env.sh"
quillon_prepare
cd "$QUILLON_BUILD"
ctest --output-on-failure -j"${QUILLON_TEST_JOBS:-2}" "$@"
