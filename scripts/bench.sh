#!/usr/bin/env bash
# Builds everything and runs the Process benchmark under Wine.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$QUILLON_ROOT/scripts/setup.sh"
quillon_build
quillon_start_wine
cd "$QUILLON_BUILD/bin"
wine quillon-bench.exe
