#!/usr/bin/env bash
# Runs the Windows unit tests under wine: a wine prefix inside the build
# folder, and one persistent wine server for the whole run (without it, every
# program start waits seconds for the previous server to go away). An HTTPS
# server with a certificate for "localhost" serves the certificate tests.
# With --e2e, the Linux end-to-end tests (a build's e2e_tests) then drive the
# Windows program through wine against their in-process emulator.
# Usage: test-windows.sh <build folder> [--e2e <e2e_tests binary>] [GoogleTest arguments...]
set -euo pipefail
usage="usage: test-windows.sh <build folder> [--e2e <e2e_tests binary>] [gtest args]"
build="$(cd "${1:?$usage}" && pwd)"
shift
e2e=""
if [ "${1:-}" = "--e2e" ]; then
  e2e="$(realpath "${2:?$usage}")"
  shift 2
fi
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

tls="$build/https-test"
mkdir -p "$tls"
# A test CA and a server certificate it signed for "localhost" (wine's WinHTTP
# matches host names, not IP addresses). Made afresh for every run, so that a
# CA left trusted in the prefix by an earlier, interrupted run trusts nothing.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" \
  -days 2 -subj "/CN=varnok test CA" -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tls/key.pem" -out "$tls/server.csr" \
  -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca-key.pem" \
  -CAcreateserial -days 2 -extfile "$tls/server.ext" -out "$tls/cert.pem" 2>/dev/null
openssl x509 -in "$tls/ca.pem" -outform der -out "$tls/ca.der"
openssl s_server -accept 0 -cert "$tls/cert.pem" -key "$tls/key.pem" -cert_chain "$tls/ca.pem" \
  -www </dev/null >"$tls/server.log" 2>&1 &
server=$!
# The prefix's user folder, which wine gives the program as its profile
# (USERPROFILE) whatever the environment says. The end-to-end tests put a link
# to each test's own home folder there; the folder itself waits beside it.
profile="$WINEPREFIX/drive_c/users/$(id -un)"
restore_profile() {
  if [ -L "$profile" ]; then rm -f "$profile"; fi
  if [ -d "$profile.prefix" ] && [ ! -e "$profile" ]; then mv "$profile.prefix" "$profile"; fi
}
cleanup() {
  kill "$server" 2>/dev/null || true
  restore_profile
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
port=""
for _ in $(seq 50); do
  port="$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$tls/server.log")"
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -n "$port" ]; then
  export VARNOK_TEST_HTTPS_URL="https://localhost:$port/"
  export VARNOK_TEST_HTTPS_CERT="Z:$tls/ca.der"
fi

# A server already running for this prefix (an earlier run's, or another
# wine program's) makes `wineserver -p` fail; that one serves as well, and
# stopping here under `set -e` would end the run without a word.
wineserver -p 2>/dev/null || echo "test-windows.sh: a wine server already runs for $WINEPREFIX; using it" >&2
# Creates the prefix on the first run (several seconds), then starts the
# server's services once, before anything is timed.
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
restore_profile
status=0
wine "$build/unit_tests.exe" "$@" || status=$?
# The trusted-certificate case, on request only (VARNOK_TEST_HTTPS_TRUST=1),
# in a process of its own so that the CA is in the root store before the
# process's first HTTPS request. wine 8 still refuses the chain (see the test).
if [ -n "$port" ] && [ -n "${VARNOK_TEST_HTTPS_TRUST:-}" ]; then
  wine "$build/unit_tests.exe" \
    --gtest_filter=WinHttpTransport.AcceptsACertificateTheMachineTrusts || status=$?
fi
if [ -n "$e2e" ]; then
  if [ ! -d "$profile" ]; then
    echo "wine prefix has no user folder $profile" >&2
    exit 1
  fi
  mv "$profile" "$profile.prefix"
  VARNOK_E2E_PROGRAM="wine $build/varnok-virorivi.exe" VARNOK_E2E_WINE_PROFILE="$profile" \
    "$e2e" --gtest_filter='ProgramTest.*:LedgerProgramTest.*:PullProgramTest.*' || status=$?
  restore_profile
fi
exit $status
