#!/usr/bin/env bash
# Runs the program against the local OSS emulator with a generated sample bucket.
# Usage: scripts/demo.sh   (after `make build`; `make demo` does both)
set -euo pipefail
cd "$(dirname "$0")/.."

DEMO=demo-data
ROOT=$DEMO/root
BUCKET=deliveries
KEY_ID=LTAI5tDemoAccessKeyId001
KEY_SECRET=DemoSecretForTheLocalEmulator0
REGION=cn-hangzhou

make_sample() {
  local b=$ROOT/$BUCKET
  echo "Generating the sample bucket in $ROOT (one-time, about 300 MiB)..."
  mkdir -p "$b/project-2025/raw/sensors" "$b/project-2025/reports/季度报告" \
           "$b/project-2025/images/🚀 launch" "$b/project-2025/empty-folder" \
           "$b/project-2025/small-files"
  head -c $((300 * 1024 * 1024)) /dev/urandom > "$b/project-2025/raw/large-dataset.bin"
  for i in $(seq -w 1 1000); do
    printf 'sample record %s\n' "$i" > "$b/project-2025/small-files/record-$i.txt"
  done
  printf 'timestamp,value\n2025-01-01T00:00:00Z,42\n' > "$b/project-2025/raw/sensors/2025 Q1+Q2.csv"
  printf '第一季度摘要\n' > "$b/project-2025/reports/季度报告/摘要.txt"
  printf 'Quarterly summary\n' > "$b/project-2025/reports/summary.md"
  head -c 4096 /dev/urandom > "$b/project-2025/images/🚀 launch/photo 1.jpg"
  printf 'Welcome to your delivery.\n' > "$b/project-2025/README.txt"
  # A folder-marker object ("project-2025/empty-folder/").
  : > "$b/project-2025/empty-folder/.folder-marker"
  touch "$ROOT/.complete"
}

[ -f "$ROOT/.complete" ] || { rm -rf "$ROOT"; make_sample; }

LOG=$DEMO/emulator.log
./build/oss-emulator --root "$ROOT" --port 0 --region "$REGION" \
  --access-key-id "$KEY_ID" --access-key-secret "$KEY_SECRET" > "$LOG" 2>&1 &
EMULATOR_PID=$!
trap 'kill $EMULATOR_PID 2>/dev/null || true; wait $EMULATOR_PID 2>/dev/null || true' EXIT

ENDPOINT=""
for _ in $(seq 1 100); do
  ENDPOINT=$(sed -n 's/^export VARNOK_OSS_ENDPOINT=//p' "$LOG" | head -n 1)
  [ -n "$ENDPOINT" ] && break
  kill -0 $EMULATOR_PID 2>/dev/null || { cat "$LOG"; echo "The emulator did not start."; exit 1; }
  sleep 0.1
done
[ -n "$ENDPOINT" ] || { cat "$LOG"; echo "The emulator did not report its address."; exit 1; }

CODE=$(printf '%s|%s|oss://%s/project-2025/|oss-%s' "$KEY_ID" "$KEY_SECRET" "$BUCKET" "$REGION" | base64 -w0)
cat <<MSG

Local OSS emulator running at $ENDPOINT (bucket "$BUCKET", data in $ROOT).
Choose a language, press Enter at the login menu, and paste this transfer code:

    $CODE

Files land in $DEMO/downloads unless you type another folder. Ctrl-C stops a
download; run the demo again to resume it (the demo's download history is kept
in $DEMO/home).

MSG
cd "$DEMO"
# The demo keeps its download history in demo-data/home, apart from the user's own.
mkdir -p home
HOME="$PWD/home" VARNOK_OSS_ENDPOINT=$ENDPOINT ../build/varnok-virorivi
