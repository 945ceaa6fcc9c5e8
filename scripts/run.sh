#!/usr/bin/env bash
# Builds everything and runs the main job: the reference host renders the default test
# signal through Quillon.ae and the sample Stereo Width DSP, prints a summary and writes
# build/bin/quillon-demo.wav. Extra arguments go to `quillon-host render` and win over
# these defaults; relative paths are taken from the folder the script is run in.
set -euo pipefail
source "$(dirname "$0")/env.sh"
quillon_prepare
bin="$QUILLON_BUILD/bin"
wine "$bin/quillon-host.exe" render --dsp "$bin/stereo_width.dll" --out "$bin/quillon-demo.wav" "$@"
