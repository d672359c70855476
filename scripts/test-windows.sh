#!/usr/bin/env bash
# Runs the Windows unit tests under wine: a wine prefix inside the build
# folder, and one persistent wine server for the whole run (without it, every
# program start waits seconds for the previous server to go away). An HTTPS
# server with a certificate for "localhost" serves the certificate tests.
# Usage: test-windows.sh <build folder> [GoogleTest arguments...]
set -euo pipefail
build="$(cd "${1:?usage: test-windows.sh <build folder> [gtest args]}" && pwd)"
shift
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

tls="$build/https-test"
mkdir -p "$tls"
# A self-signed certificate for "localhost" (wine's WinHTTP matches host
# names, not IP addresses).
if [ ! -f "$tls/cert.der" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/key.pem" -out "$tls/cert.pem" \
    -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
  openssl x509 -in "$tls/cert.pem" -outform der -out "$tls/cert.der"
fi
openssl s_server -accept 0 -cert "$tls/cert.pem" -key "$tls/key.pem" -www \
  </dev/null >"$tls/server.log" 2>&1 &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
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
  export VARNOK_TEST_HTTPS_CERT="Z:$tls/cert.der"
fi

wineserver -p
# Creates the prefix on the first run (several seconds), then starts the
# server's services once, before anything is timed.
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
wine "$build/unit_tests.exe" "$@"
