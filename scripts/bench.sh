#!/usr/bin/env bash
# Builds everything and runs the Process benchmark under Wine. Options go to quillon-bench:
# `--chains` runs only the chains of effects in their own processes (`--chains --effects
# 1,4,16` only those lengths); `--own-process` only the single effect against its floor.
set -euo pipefail
source "$(dirname "$0")/env.sh"
quillon_prepare
cd "$QUILLON_BUILD/bin"
wine quillon-bench.exe "$@"
