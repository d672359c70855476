#!/usr/bin/env bash
# Benchmarks, measured side by side in one run on this machine and printed as
# ratios: our program against aria2c and curl on the same local emulator, the
# emulator against nginx, and CRC-64 throughput. Usage: make bench
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnok-bench.XXXXXX")
chmod 755 "$WORK"  # nginx's workers read the objects as another user
KEY_ID=LTAI5tBenchAccessKeyId01
KEY_SECRET=BenchSecretForTheLocalEmulat0
REGION=cn-hangzhou
BIG_MIB=${BIG_MIB:-2048}
SMALL_COUNT=${SMALL_COUNT:-2000}
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT

now() { sync; date +%s.%N; }  # flushes earlier writes first: no run pays for another's
elapsed() { echo "$2 - $1" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
peak_kib() { /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >/dev/null 2>&1; cat "$WORK/rss"; }

mkdir -p "$WORK/root/bench/big" "$WORK/root/bench/small"
echo "Preparing ${BIG_MIB} MiB object and ${SMALL_COUNT} small objects..."
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom > "$WORK/root/bench/big/object.bin"
for i in $(seq -w 1 "$SMALL_COUNT"); do head -c 4096 /dev/urandom > "$WORK/root/bench/small/f$i.bin"; done

"$BUILD/oss-emulator" --root "$WORK/root" --port 0 --region "$REGION" --allow-unsigned \
  --access-key-id "$KEY_ID" --access-key-secret "$KEY_SECRET" > "$WORK/emu.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^export VARNOK_OSS_ENDPOINT=' "$WORK/emu.log" && break; sleep 0.1; done
ENDPOINT=$(sed -n 's/^export VARNOK_OSS_ENDPOINT=//p' "$WORK/emu.log")
URL="$ENDPOINT/bench"

cat > "$WORK/nginx.conf" <<NGINX
worker_processes 1; daemon off; pid $WORK/nginx.pid; error_log $WORK/nginx.err;
events {}
http { access_log off; sendfile on;
  server { listen 127.0.0.1:18089; root $WORK/root; } }
NGINX
nginx -c "$WORK/nginx.conf" & PIDS+=($!)
sleep 0.5

ours() {  # prefix, download folder
  local code
  code=$(printf '%s|%s|oss://bench/%s|oss-%s' "$KEY_ID" "$KEY_SECRET" "$1" "$REGION" | base64 -w0)
  (cd "$WORK" && printf '2\n\n%s\n\n%s\n1\n' "$code" "$2" | \
     HOME="$WORK/home" VARNOK_OSS_ENDPOINT="$ENDPOINT" \
     /usr/bin/time -f '%M' -o "$WORK/rss" "$OLDPWD/$BUILD/varnok-virorivi" >/dev/null)
}

echo
echo "== Emulator vs nginx: ${BIG_MIB} MiB to one curl =="
t0=$(now); got=$(curl -sf -o /dev/null -w '%{size_download}' "http://127.0.0.1:18089/bench/big/object.bin"); t_nginx=$(elapsed "$t0" "$(now)")
[ "$got" = $((BIG_MIB * 1024 * 1024)) ] || { echo "nginx served $got bytes"; exit 1; }
t0=$(now); got=$(curl -sf -o /dev/null -w '%{size_download}' "$URL/big/object.bin"); t_emu=$(elapsed "$t0" "$(now)")
[ "$got" = $((BIG_MIB * 1024 * 1024)) ] || { echo "the emulator served $got bytes"; exit 1; }
echo "nginx ${t_nginx}s, emulator ${t_emu}s; emulator throughput = $(ratio "$t_nginx" "$t_emu") x nginx (aim >= 0.80)"

echo
echo "== One ${BIG_MIB} MiB object =="
t0=$(now); ours "big/" "$WORK/ours-big"; t_ours=$(elapsed "$t0" "$(now)"); rss=$(cat "$WORK/rss")
cmp "$WORK/ours-big/object.bin" "$WORK/root/bench/big/object.bin"
t0=$(now); curl -s -o "$WORK/curl.bin" "$URL/big/object.bin"; t_curl=$(elapsed "$t0" "$(now)")
t0=$(now); aria2c -q -x3 -s3 -k30M --file-allocation=none -d "$WORK" -o aria.bin "$URL/big/object.bin"; t_aria=$(elapsed "$t0" "$(now)")
echo "ours ${t_ours}s (peak RSS $((rss / 1024)) MiB), curl ${t_curl}s, aria2c ${t_aria}s"
echo "throughput ours/aria2c = $(ratio "$t_aria" "$t_ours") (aim >= 2), ours/curl = $(ratio "$t_curl" "$t_ours") (aim >= 1), peak RSS aim < 64 MiB"
rm -f "$WORK/curl.bin" "$WORK/aria.bin"; rm -rf "$WORK/ours-big"

echo
echo "== ${SMALL_COUNT} objects of 4 KiB, listing included =="
t0=$(now); ours "small/" "$WORK/ours-small"; t_ours=$(elapsed "$t0" "$(now)")
ls "$WORK/root/bench/small" | sed "s|^\(.*\)\$|url = \"$URL/small/\1\"\\noutput = \"$WORK/curl-small/\1\"|" > "$WORK/curl.cfg"
t0=$(now); curl -sf --create-dirs -K "$WORK/curl.cfg"; t_curl=$(elapsed "$t0" "$(now)")
[ "$(ls "$WORK/curl-small" | wc -l)" = "$SMALL_COUNT" ] || { echo "curl fetched too few files"; exit 1; }
[ "$(ls "$WORK/ours-small" | wc -l)" = "$SMALL_COUNT" ] || { echo "ours fetched too few files"; exit 1; }
echo "ours ${t_ours}s (each file verified, written to a temporary file and renamed),"
echo "curl (one process, one kept-alive connection, plain writes) ${t_curl}s"
echo "time ours/curl = $(ratio "$t_ours" "$t_curl") (aim <= 2)"

echo
echo "== CRC-64 on 1 GiB in memory =="
"$BUILD/crc64_bench"
