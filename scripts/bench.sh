#!/usr/bin/env bash
# Builds everything and runs the Process benchmark under Wine.
set -euo pipefail
source "$(dirname "$0")/env.sh"
quillon_prepare
cd "$QUILLON_BUILD/bin"
wine quillon-bench.exe
