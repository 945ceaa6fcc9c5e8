#!/usr/bin/env bash
# Builds everything and runs every test under Wine (with a virtual X display).
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$QUILLON_ROOT/scripts/setup.sh"
quillon_build
quillon_start_wine
cd "$QUILLON_BUILD"
ctest --output-on-failure -j"${QUILLON_TEST_JOBS:-2}" "$@"
