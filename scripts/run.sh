#!/usr/bin/env bash
# Builds everything and runs the main job: the reference host renders the default test
# signal through Quillon.ae and the sample Stereo Width DSP, prints a summary and writes
# build/bin/quillon-demo.wav. Extra arguments go to `quillon-host render` and win over
# these defaults; the sample DSP is used only when they name no --dsp (several --dsp make
# a chain of effects). Relative paths are taken from the folder the script is run in.
set -euo pipefail
source "$(dirname "$0")/env.sh"
quillon_prepare
bin="$QUILLON_BUILD/bin"
defaults=(--out "$bin/quillon-demo.wav")
named_dsp=no
for arg in "$@"; do
  [ "$arg" = "--dsp" ] && named_dsp=yes
done
[ "$named_dsp" = no ] && defaults=(--dsp "$bin/stereo_width.dll" "${defaults[@]}")
wine "$bin/quillon-host.exe" render "${defaults[@]}" "$@"
