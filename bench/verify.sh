#!/usr/bin/env bash
# Benchmark of `varnok-virorivi --verify`: the check of a downloaded folder
# against its ledger reads every file and computes its CRC-64. Measured side
# by side with reading the same files with `cat > /dev/null` (the disk's
# speed, the yardstick) and with `sha256sum` (a checksum tool), each run from
# a cold cache: before every run the files' pages leave the system's cache
# (bench/evict_cache.cpp) after a `sync`. Rounds are interleaved, each in
# another order. README, "Benchmarks", says what the figures mean.
#
# Usage: make bench-verify [QUICK=1] [BIG_MIB=N] [SMALL_COUNT=N] [ROUNDS=N]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD:-build}
if [ -n "${QUICK:-}" ]; then
  BIG_MIB=${BIG_MIB:-256} SMALL_COUNT=${SMALL_COUNT:-500} ROUNDS=${ROUNDS:-2}
fi
BIG_MIB=${BIG_MIB:-2048}         # size of the one big object
SMALL_COUNT=${SMALL_COUNT:-2000} # objects of 4 KiB
ROUNDS=${ROUNDS:-3}              # interleaved rounds
for v in BIG_MIB SMALL_COUNT ROUNDS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive whole number, not '${!v}'"; exit 2; }
done
for tool in bc sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh --bench"; exit 1; }
done
for bin in varnok-virorivi oss-emulator evict_cache; do
  [ -x "$BUILD/$bin" ] || { echo "$BUILD/$bin is missing: run make bench-verify"; exit 1; }
done

BIG_BYTES=$((BIG_MIB * 1024 * 1024))
# The downloaded folders are read back from this machine's disk: they are
# what is measured. The served objects stay in memory when /dev/shm has room.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnok-bench-verify.XXXXXX")
SERVED=$WORK
shm_free_kib=$(df -P -k /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
if [[ ${shm_free_kib:-0} =~ ^[0-9]+$ ]] &&
   (( shm_free_kib > (BIG_BYTES + SMALL_COUNT * 4096) / 1024 + 1024 * 1024 )); then
  SERVED=$(mktemp -d /dev/shm/varnok-bench-verify.XXXXXX)
fi
ROOT=$SERVED/root
KEY_ID=LTAI5tBenchAccessKeyId01
KEY_SECRET=BenchSecretForTheLocalEmulat0
REGION=cn-hangzhou
EMU_PID=""
cleanup() {
  if [ -n "$EMU_PID" ]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  rm -rf "$WORK" "$SERVED"
}
trap cleanup EXIT
die() { echo "$*" >&2; exit 1; }

# ---- Data: downloaded by the program, so that each folder has its ledger --------

echo "Preparing one ${BIG_MIB} MiB object and ${SMALL_COUNT} objects of 4 KiB, downloaded into $WORK..."
mkdir -p "$ROOT/bench/big" "$ROOT/bench/small"
head -c "$BIG_BYTES" /dev/urandom > "$ROOT/bench/big/object.bin"
head -c $((SMALL_COUNT * 4096)) /dev/urandom |
  split -a 6 -d -b 4096 --additional-suffix=.bin - "$ROOT/bench/small/f"
exec {EMU_FD}< <(exec "$BUILD/oss-emulator" --root "$ROOT" --port 0 --region "$REGION" \
  --access-key-id "$KEY_ID" --access-key-secret "$KEY_SECRET" 2>"$WORK/emu.err")
EMU_PID=$!
read -r -t 30 -u "$EMU_FD" announced || die "the emulator did not announce its endpoint: $(cat "$WORK/emu.err")"
ENDPOINT=${announced#export VARNOK_OSS_ENDPOINT=}
download() {  # prefix, folder
  local code
  code=$(printf '%s|%s|oss://bench/%s|oss-%s' "$KEY_ID" "$KEY_SECRET" "$1" "$REGION" | base64 -w0)
  mkdir -p "$WORK/home"
  printf '2\n\n%s\n\n%s\n1\n' "$code" "$2" |
    env -C "$WORK" HOME="$WORK/home" VARNOK_OSS_ENDPOINT="$ENDPOINT" "$SRC/$BUILD/varnok-virorivi" \
      > "$WORK/download.out" 2>&1 || die "the download of $1 failed: $(tail -3 "$WORK/download.out")"
}
download big/ "$WORK/big"
download small/ "$WORK/small"
cmp "$WORK/big/object.bin" "$ROOT/bench/big/object.bin" || die "the big object came down wrong"
diff -rq --exclude='.varnok-virorivi-ledger*' "$ROOT/bench/small" "$WORK/small" >/dev/null ||
  die "the small objects came down wrong"
kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; EMU_PID=""
# The files each yardstick reads: every downloaded file, the ledger left out.
for set in big small; do
  (cd "$WORK/$set" && find . -type f ! -name '.varnok-virorivi-ledger*' | sort) > "$WORK/$set.list"
done

# ---- Measuring -------------------------------------------------------------------

declare -A TIMES  # per client: seconds of every round

# measure CLIENT SET COMMAND...: runs COMMAND in the folder of SET from a cold
# cache: earlier writes flushed, the folder's pages dropped (untimed).
measure() {
  local client=$1 set=$2; shift 2
  sync
  (cd "$WORK/$set" && "$SRC/$BUILD/evict_cache" < "$WORK/$set.list") || die "cannot drop the cache"
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$WORK/$set" && "$@") > "$WORK/out.txt" 2>&1 || { tail -5 "$WORK/out.txt" >&2; die "$client failed"; }
  t1=$(date +%s.%N)
  TIMES[$client]+="$(echo "$t1 - $t0" | bc -l) "
}
run() {  # client
  case $1 in
    ours-big) measure "$1" big "$SRC/$BUILD/varnok-virorivi" --verify . ;;
    cat-big) measure "$1" big sh -c 'tr "\n" "\0" < "$0" | xargs -0 cat > /dev/null' "$WORK/big.list" ;;
    sha-big) measure "$1" big sh -c 'tr "\n" "\0" < "$0" | xargs -0 sha256sum > /dev/null' "$WORK/big.list" ;;
    ours-small) measure "$1" small "$SRC/$BUILD/varnok-virorivi" --verify . ;;
    cat-small) measure "$1" small sh -c 'tr "\n" "\0" < "$0" | xargs -0 cat > /dev/null' "$WORK/small.list" ;;
    sha-small) measure "$1" small sh -c 'tr "\n" "\0" < "$0" | xargs -0 sha256sum > /dev/null' "$WORK/small.list" ;;
  esac
  case $1 in
    ours-*) grep -q ": all match$" "$WORK/out.txt" || die "$1: $(tail -2 "$WORK/out.txt")" ;;
  esac
}
stats() {  # client: "min median max" seconds
  printf '%s\n' ${TIMES[$1]} | sort -g | awk '{ a[NR] = $1 }
    END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
          printf "%.3f %.3f %.3f", a[1], m, a[NR] }'
}
median() { stats "$1" | cut -d' ' -f2; }
best() { stats "$1" | cut -d' ' -f1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() {  # label client bytes files
  local min med max
  read -r min med max <<<"$(stats "$2")"
  printf '  %-34s %8s %8s %8s  %10s  %12s\n' "$1" "$min" "$med" "$max" \
    "$(awk -v b="$3" -v t="$med" 'BEGIN { printf "%.0f MB/s", b / 1e6 / t }')" \
    "$(awk -v n="$4" -v t="$med" 'BEGIN { printf "%.3f ms/file", t * 1000 / n }')"
}
# in_round_order CLIENT...: round $r takes them starting at another one.
in_round_order() {
  local all=("$@") n=$# i
  for ((i = 0; i < n; i++)); do echo "${all[(r - 1 + i) % n]}"; done
}

for r in $(seq 1 "$ROUNDS"); do
  echo "  round $r of $ROUNDS..."
  for c in $(in_round_order ours-big cat-big sha-big); do run "$c"; done
  for c in $(in_round_order ours-small cat-small sha-small); do run "$c"; done
done

echo
echo "== --verify of a downloaded folder, cold cache, ${ROUNDS} rounds interleaved =="
printf '  %-34s %8s %8s %8s  %10s  %12s\n' "reader" "min s" "median" "max s" "rate" "per file"
row "ours: one ${BIG_MIB} MiB file" ours-big "$BIG_BYTES" 1
row "cat > /dev/null: the same" cat-big "$BIG_BYTES" 1
row "sha256sum: the same" sha-big "$BIG_BYTES" 1
row "ours: ${SMALL_COUNT} files of 4 KiB" ours-small $((SMALL_COUNT * 4096)) "$SMALL_COUNT"
row "cat > /dev/null: the same" cat-small $((SMALL_COUNT * 4096)) "$SMALL_COUNT"
row "sha256sum: the same" sha-small $((SMALL_COUNT * 4096)) "$SMALL_COUNT"
echo "  Time of ours / cat (at 1: ours reads at the disk's speed; below 1: faster), of the medians (of the best rounds):"
for set in big small; do
  printf '    %-6s %s  (%s)\n' "$set" "$(ratio "$(median "ours-$set")" "$(median "cat-$set")")" \
    "$(ratio "$(best "ours-$set")" "$(best "cat-$set")")"
done
echo "  Time of ours / sha256sum (below 1: ours is faster), of the medians (of the best rounds):"
for set in big small; do
  printf '    %-6s %s  (%s)\n' "$set" "$(ratio "$(median "ours-$set")" "$(median "sha-$set")")" \
    "$(ratio "$(best "ours-$set")" "$(best "sha-$set")")"
done
