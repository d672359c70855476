#!/usr/bin/env bash
# Runs the Windows unit tests under wine: a wine prefix inside the build
# folder, and one persistent wine server for the whole run (without it, every
# program start waits seconds for the previous server to go away).
# Usage: test-windows.sh <build folder> [GoogleTest arguments...]
set -euo pipefail
build="$(cd "${1:?usage: test-windows.sh <build folder> [gtest args]}" && pwd)"
shift
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# Creates the prefix on the first run (several seconds), then starts the server's
# services once, before anything is timed.
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
wine "$build/unit_tests.exe" "$@"
