#!/usr/bin/env bash
# Builds Quillon.ae and runs its main job: a block of audio through a real DSP.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$QUILLON_ROOT/scripts/setup.sh"
quillon_build
quillon_start_wine
cd "$QUILLON_BUILD/bin"
wine quillon-probe.exe "$@"
