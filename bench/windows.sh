#!/usr/bin/env bash
# The Windows program under wine beside the Linux build of the same source, in
# one run against one emulator: the same big object and the same small
# objects, rounds interleaved (each round starts with the other program), every
# download compared with the source. Printed as the ratio of the .exe's time to
# the Linux build's: wine is not Windows, but it is the nearest stand-in for
# the cost of each call into the system that we can run here.
# README, "Benchmarks", says what the figures mean.
#
# Usage: make bench-windows [BIG_MIB=N] [SMALL_COUNT=N] [ROUNDS=N]
#        bench/windows.sh alone reruns without building; WINDOWS_EXE=path measures another .exe.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD:-build}
WINBUILD=${WINBUILD:-build-windows}
WINDOWS_EXE=$(realpath "${WINDOWS_EXE:-$WINBUILD/varnok-virorivi.exe}")
BIG_MIB=${BIG_MIB:-300}          # size of the one big object
SMALL_COUNT=${SMALL_COUNT:-1000} # objects of 4 KiB
ROUNDS=${ROUNDS:-3}              # interleaved rounds
for v in BIG_MIB SMALL_COUNT ROUNDS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive whole number, not '${!v}'"; exit 2; }
done
for bin in "$BUILD/varnok-virorivi" "$BUILD/oss-emulator" "$WINDOWS_EXE"; do
  [ -f "$bin" ] || { echo "$bin is missing: run make bench-windows"; exit 1; }
done
command -v wine >/dev/null || { echo "wine is missing: run scripts/setup-windows.sh"; exit 1; }

BIG_BYTES=$((BIG_MIB * 1024 * 1024))
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnok-bench-windows.XXXXXX")
# The served objects stay in memory when /dev/shm has room (see run.sh): the
# emulator stands in for a remote service, whose disk is not the clients'.
SERVED=$WORK
shm_free_kib=$(df -P -k /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
if [[ ${shm_free_kib:-0} =~ ^[0-9]+$ ]] &&
   (( shm_free_kib > (BIG_BYTES + SMALL_COUNT * 4096) / 1024 + 512 * 1024 )); then
  SERVED=$(mktemp -d /dev/shm/varnok-bench-windows.XXXXXX)
fi
ROOT=$SERVED/root
KEY_ID=LTAI5tBenchAccessKeyId01
KEY_SECRET=BenchSecretForTheLocalEmulat0
REGION=cn-hangzhou

# wine: the test prefix of the Windows build and a server of its own for the
# whole run, so that no program start waits for a lingering one.
export WINEPREFIX=$SRC/$WINBUILD/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
EMU_PID=""
cleanup() {
  if [ -n "$EMU_PID" ]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$WORK" "$SERVED"
}
trap cleanup EXIT
die() { echo "$*" >&2; exit 1; }

mkdir -p "$ROOT/bench/big" "$ROOT/bench/small"
echo "Preparing one ${BIG_MIB} MiB object and ${SMALL_COUNT} objects of 4 KiB..."
head -c "$BIG_BYTES" /dev/urandom > "$ROOT/bench/big/object.bin"
head -c $((SMALL_COUNT * 4096)) /dev/urandom |
  split -a 6 -d -b 4096 --additional-suffix=.bin - "$ROOT/bench/small/f"

exec {EMU_FD}< <(exec "$BUILD/oss-emulator" --root "$ROOT" --port 0 --region "$REGION" \
  --access-key-id "$KEY_ID" --access-key-secret "$KEY_SECRET" 2>"$WORK/emu.err")
EMU_PID=$!
read -r -t 30 -u "$EMU_FD" announced || die "the emulator did not announce its endpoint: $(cat "$WORK/emu.err")"
ENDPOINT=${announced#export VARNOK_OSS_ENDPOINT=}
[[ $ENDPOINT =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || die "unexpected emulator announcement: $announced"

wineserver -p
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true  # creates the prefix on the first run
# The profile wine gives the program whatever HOME says; its download history
# is removed before each run, so that no remembered folder changes the questions.
WINE_HISTORY="$WINEPREFIX/drive_c/users/$(id -un)/.varnok_virorivi"

declare -A TIMES
# run CLIENT PREFIX: one download of oss://bench/PREFIX into a fresh folder of
# WORK (relative, so the same answer serves both programs), answers piped in.
run() {
  local client=$1 prefix=$2 code t0 t1
  local dir=$client-out
  rm -rf "${WORK:?}/$dir" "$WORK/home" "$WINE_HISTORY"
  mkdir -p "$WORK/home"
  code=$(printf '%s|%s|oss://bench/%s/|oss-%s' "$KEY_ID" "$KEY_SECRET" "$prefix" "$REGION" | base64 -w0)
  printf '2\n\n%s\n\n%s\n1\n' "$code" "$dir" > "$WORK/in.txt"
  local cmd=("$SRC/$BUILD/varnok-virorivi")
  [ "$client" = windows ] && cmd=(wine "$WINDOWS_EXE")
  sync
  t0=$(date +%s.%N)
  env -C "$WORK" HOME="$WORK/home" VARNOK_OSS_ENDPOINT="$ENDPOINT" "${cmd[@]}" \
    < "$WORK/in.txt" > "$WORK/out.txt" 2>&1 || { tail -5 "$WORK/out.txt" >&2; die "$client failed"; }
  t1=$(date +%s.%N)
  diff -rq --exclude='.varnok-virorivi-ledger*' "$ROOT/bench/$prefix" "$WORK/$dir" >/dev/null || die "$client: wrong files for $prefix"
  rm -rf "${WORK:?}/$dir"
  TIMES[$client-$prefix]+="$(echo "$t1 - $t0" | bc -l) "
}

# stats KEY: "min median max" seconds of its rounds.
stats() {
  printf '%s\n' ${TIMES[$1]} | sort -g | awk '{ a[NR] = $1 }
    END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
          printf "%.3f %.3f %.3f", a[1], m, a[NR] }'
}

for r in $(seq 1 "$ROUNDS"); do
  echo "  round $r of $ROUNDS..."
  order=(linux windows)
  (( r % 2 == 0 )) && order=(windows linux)
  for prefix in big small; do
    for c in "${order[@]}"; do run "$c" "$prefix"; done
  done
done

echo
printf '  %-40s %8s %8s %8s\n' "" "min s" "median" "max s"
for prefix in big small; do
  case $prefix in
    big) what="${BIG_MIB} MiB object" ;;
    small) what="${SMALL_COUNT} objects of 4 KiB" ;;
  esac
  for c in linux windows; do
    label="Linux build"
    [ $c = windows ] && label=".exe under wine"
    read -r min med max <<<"$(stats "$c-$prefix")"
    printf '  %-40s %8s %8s %8s\n' "$what, $label" "$min" "$med" "$max"
  done
done
echo "  Time of the .exe under wine / the Linux build, of the medians (of the best rounds; range over rounds):"
for prefix in big small; do
  read -r lmin lmed lmax <<<"$(stats "linux-$prefix")"
  read -r wmin wmed wmax <<<"$(stats "windows-$prefix")"
  awk -v p="$prefix" -v lmin="$lmin" -v lmed="$lmed" -v lmax="$lmax" \
      -v wmin="$wmin" -v wmed="$wmed" -v wmax="$wmax" 'BEGIN {
    printf "    %-6s %.2f  (%.2f; %.2f to %.2f)\n", p, wmed / lmed, wmin / lmin, wmin / lmax, wmax / lmin }'
done
