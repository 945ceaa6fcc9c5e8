# Sourced by the project's scripts: build folder, Wine and a virtual X display.
# `quillon_prepare` installs what is missing, builds, and starts Wine; after it, programs
# run with `wine PROGRAM` under Xvfb with one persistent wineserver, and both end when the
# script exits.

QUILLON_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUILLON_BUILD="${QUILLON_BUILD:-$QUILLON_ROOT/build}"

quillon_build() {
  mkdir -p "$QUILLON_BUILD"
  cmake -S "$QUILLON_ROOT" -B "$QUILLON_BUILD" -DCMAKE_TOOLCHAIN_FILE="$QUILLON_ROOT/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$QUILLON_BUILD/configure.log" 2>&1 \
    || { cat "$QUILLON_BUILD/configure.log" >&2; return 1; }
  echo "building in $QUILLON_BUILD ..." >&2
  cmake --build "$QUILLON_BUILD" -j"$(nproc)" "$@" >"$QUILLON_BUILD/build.log" 2>&1 \
    || { tail -n 60 "$QUILLON_BUILD/build.log" >&2; return 1; }
}

quillon_start_wine() {
  export WINEPREFIX="${WINEPREFIX:-$QUILLON_BUILD/wineprefix}"
  export WINEARCH=win32
  export WINEDEBUG="${WINEDEBUG:--all}"
  # No Mono or Gecko installers when the prefix is made.
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  if [ -z "${QUILLON_KEEP_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
    local n=90
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    QUILLON_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  fi
  trap quillon_stop_wine EXIT
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating the prefix in $WINEPREFIX (once)" >&2
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  setsid wineserver -p </dev/null >/dev/null 2>&1 &
  sleep 0.2
  # Start Wine's own services now, detached from our output: started later by a test
  # program they would inherit its output pipe and keep ctest waiting for them.
  setsid wine wineboot </dev/null >/dev/null 2>&1 || true
}

quillon_stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${QUILLON_XVFB_PID:-}" ]; then
    kill "$QUILLON_XVFB_PID" 2>/dev/null || true
    QUILLON_XVFB_PID=
  fi
}

quillon_prepare() {
  bash "$QUILLON_ROOT/scripts/setup.sh"
  quillon_build
  quillon_start_wine
}
