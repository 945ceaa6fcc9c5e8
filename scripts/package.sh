#!/usr/bin/env bash
# Builds everything and makes the release archive build/package/Quillon-VERSION-win32.zip.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$QUILLON_ROOT/scripts/setup.sh"
quillon_build
cd "$QUILLON_BUILD"
cpack --config CPackConfig.cmake >"$QUILLON_BUILD/package.log" 2>&1 || { cat package.log >&2; exit 1; }
ls "$QUILLON_BUILD"/package/Quillon-*-win32.zip
