#!/usr/bin/env bash
# Benchmarks, measured side by side in one run on this machine and printed as
# ratios against yardsticks measured in the same run, never against fixed aims.
# Rounds are interleaved (ours, then every yardstick, then ours again, ...) so
# that a noisy neighbour slows all clients alike, and each round takes the
# clients in another order; every client's output is compared with the source.
# README, "Benchmarks", says what the figures mean.
#
# Usage: make bench [QUICK=1] [BIG_MIB=N] [SMALL_COUNT=N] [LIST_KEYS=N] [ROUNDS=N] [KILLS=N]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD:-build}
if [ -n "${QUICK:-}" ]; then  # a first try in a few minutes; each setting still wins
  BIG_MIB=${BIG_MIB:-256} SMALL_COUNT=${SMALL_COUNT:-500} LIST_KEYS=${LIST_KEYS:-10000} ROUNDS=${ROUNDS:-2}
  KILLS=${KILLS:-3}
fi
BIG_MIB=${BIG_MIB:-2048}         # size of the one big object
SMALL_COUNT=${SMALL_COUNT:-2000} # objects of 4 KiB
LIST_KEYS=${LIST_KEYS:-100000}   # keys in the listed folder
ROUNDS=${ROUNDS:-3}              # interleaved rounds of the timed rows
KILLS=${KILLS:-5}                # kill -9 of one download of the big object
for v in BIG_MIB SMALL_COUNT LIST_KEYS ROUNDS KILLS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive whole number, not '${!v}'"; exit 2; }
done
for tool in nginx aria2c curl bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh --bench"; exit 1; }
done
for bin in varnok-virorivi oss-emulator pattern_client crc64_bench; do
  [ -x "$BUILD/$bin" ] || { echo "$BUILD/$bin is missing: run make bench"; exit 1; }
done

BIG_BYTES=$((BIG_MIB * 1024 * 1024))
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnok-bench.XXXXXX")
chmod 755 "$WORK"  # nginx's workers read the objects as another user
# The served objects stay in memory when /dev/shm has room for them: the
# servers stand in for a remote service, whose disk is not the clients'. From
# this machine's disk, reading them back (once the page cache let them go)
# would compete with the writes of the client under test, and most with the
# client that writes while it downloads.
SERVED=$WORK
shm_free_kib=$(df -P -k /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
if [[ ${shm_free_kib:-0} =~ ^[0-9]+$ ]] &&
   (( shm_free_kib > (BIG_BYTES + SMALL_COUNT * 4096) / 1024 + 1024 * 1024 )); then
  SERVED=$(mktemp -d /dev/shm/varnok-bench.XXXXXX)
  chmod 755 "$SERVED"
fi
ROOT=$SERVED/root
KEY_ID=LTAI5tBenchAccessKeyId01
KEY_SECRET=BenchSecretForTheLocalEmulat0
REGION=cn-hangzhou
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK" "$SERVED"
}
trap cleanup EXIT

die() { echo "$*" >&2; exit 1; }

# ---- Data ------------------------------------------------------------------

mkdir -p "$ROOT/bench/big" "$ROOT/bench/small" "$ROOT/bench/list" "$WORK/log"
if [ "$SERVED" = "$WORK" ]; then where="from the disk (/dev/shm has no room)"; else where="from memory (/dev/shm)"; fi
echo "Preparing one ${BIG_MIB} MiB object and ${SMALL_COUNT} objects of 4 KiB, served $where..."
head -c "$BIG_BYTES" /dev/urandom > "$ROOT/bench/big/object.bin"
head -c $((SMALL_COUNT * 4096)) /dev/urandom |
  split -a 6 -d -b 4096 --additional-suffix=.bin - "$ROOT/bench/small/f"
READY_TOKEN=$(head -c 12 /dev/urandom | base64)
echo "$READY_TOKEN" > "$ROOT/ready"

# ---- Servers -----------------------------------------------------------------

# The emulator announces its endpoint on its first line of standard output,
# and logs every request it answers to log/emu.log, one line each.
EMU_LOG=$WORK/log/emu.log
exec {EMU_FD}< <(exec "$BUILD/oss-emulator" --root "$ROOT" --port 0 --region "$REGION" \
  --allow-unsigned --access-key-id "$KEY_ID" --access-key-secret "$KEY_SECRET" \
  --access-log "$EMU_LOG" 2>"$WORK/emu.err")
PIDS+=($!)
read -r -t 30 -u "$EMU_FD" announced || die "the emulator did not announce its endpoint: $(cat "$WORK/emu.err")"
ENDPOINT=${announced#export VARNOK_OSS_ENDPOINT=}
[[ $ENDPOINT =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || die "unexpected emulator announcement: $announced"
# The emulator's CRC of the big object; waits for its background checksum too.
BIG_CRC=$(curl -sfI "$ENDPOINT/bench/big/object.bin" | tr -d '\r' |
          sed -n 's/^x-oss-hash-crc64ecma: *//Ip')
[[ $BIG_CRC =~ ^[0-9]+$ ]] || die "the emulator sent no CRC-64 for the big object"

# start_nginx NAME WORKERS LOCATIONS: one nginx with one server on a free
# loopback port (set in NGINX_PORT) that logs every request to log/NAME.log,
# in the emulator's access-log form (method, status, Range or "-", target).
# nginx cannot announce a port it chose, so a free one is picked at random and
# picked again if the listen fails; readiness is a probe request whose answer
# (a random token) tells our nginx apart from another server on that port.
start_nginx() {
  local name=$1 workers=$2 locations=$3 attempt i pid
  for attempt in 1 2 3 4 5 6 7 8; do
    NGINX_PORT=$(shuf -i 20000-60999 -n 1)
    cat > "$WORK/$name.conf" <<NGINX
worker_processes $workers; daemon off; pid $WORK/$name.pid; error_log $WORK/$name.err;
events {}
http {
  log_format pattern '\$request_method \$status \$http_range \$request_uri';
  access_log $WORK/log/$name.log pattern;
  sendfile on;
  server { listen 127.0.0.1:$NGINX_PORT reuseport;
    location = /ready { root $ROOT; }
    $locations }
}
NGINX
    nginx -c "$WORK/$name.conf" 2>>"$WORK/$name.err" &
    pid=$!
    for i in $(seq 1 200); do
      if [ "$(curl -sf "http://127.0.0.1:$NGINX_PORT/ready" 2>/dev/null)" = "$READY_TOKEN" ]; then
        PIDS+=("$pid"); return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05  # probe interval
    done
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  done
  die "nginx did not start: $(tail -3 "$WORK/$name.err")"
}
# The yardsticks' server: the same folder; the first path segment names the
# client, so one log tells the clients apart. One worker per core, as the
# emulator too serves each connection on its own thread.
start_nginx peers auto 'location ~ ^/[a-z0-9-]+/(?<object>.*)$ { alias '"$ROOT"'/$object; }'
PEER="http://127.0.0.1:$NGINX_PORT"

# ---- Measuring -------------------------------------------------------------

declare -A TIMES RSS  # per client: seconds of every round; largest peak RSS in KiB

# measure CLIENT COMMAND...: runs COMMAND under /usr/bin/time -v after flushing
# earlier writes (untimed), so no client pays for another's; its own writes
# are not flushed within its time unless it flushes them itself.
measure() {
  local client=$1; shift
  sync
  local t0 t1 rss
  t0=$(date +%s.%N)
  if ! /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$WORK/out.txt" 2>"$WORK/err.txt"; then
    tail -5 "$WORK/out.txt" "$WORK/err.txt" >&2
    die "$client failed"
  fi
  t1=$(date +%s.%N)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
  TIMES[$client]+="$(echo "$t1 - $t0" | bc -l) "
  if [ -z "${RSS[$client]:-}" ] || [ "$rss" -gt "${RSS[$client]}" ]; then RSS[$client]=$rss; fi
}

# ours PREFIX DOWNLOAD_DIR ENDPOINT [ENTRY]: the program with its answers piped
# in (language, login menu, transfer code, menu entry, download folder, exit),
# with a fresh home so that no download history changes the questions.
ours_input() {
  local code
  code=$(printf '%s|%s|oss://bench/%s|oss-%s' "$KEY_ID" "$KEY_SECRET" "$1" "$REGION" | base64 -w0)
  printf '2\n\n%s\n%s\n%s\n1\n' "$code" "${3:-}" "$2"
}
# The emulator's log lines of each run of ours are appended to log/CLIENT.log:
# the emulator writes a request's line before its answer goes out, so all of
# them are in once the program has ended, and no other client talks to the
# emulator meanwhile.
ours() {  # client name, prefix, download folder, endpoint, menu entry
  rm -rf "$WORK/home" "$3"; mkdir -p "$WORK/home"
  ours_input "$2" "$3" "${5:-}" > "$WORK/ours.in"
  local before
  before=$(wc -l < "$EMU_LOG")
  measure "$1" env -C "$WORK" HOME="$WORK/home" VARNOK_OSS_ENDPOINT="$4" \
    "$SRC/$BUILD/varnok-virorivi" < "$WORK/ours.in"
  tail -n +$((before + 1)) "$EMU_LOG" >> "$WORK/log/$1.log"
}

# tally [RUNS]: "HEAD n, GET n, ranged GET n, list n" per run of the log lines
# on standard input.
tally() {
  awk -v runs="${1:-1}" '
    /^#/ { next }  # byte counts of sent bodies, not requests
    { if ($2 !~ /^2/) failed++
      else if ($1 == "HEAD") head++
      else if ($4 ~ /[?&]list-type=2/) list++
      else if ($3 != "-") ranged++
      else get++ }
    END { printf "HEAD %g, GET %g, ranged GET %g, list %g", head / runs, get / runs, ranged / runs, list / runs
          if (failed) printf ", failed %g", failed / runs }'
}
# our_requests CLIENT: the program's requests per run, from the emulator's log.
our_requests() { tally "$ROUNDS" < "$WORK/log/$1.log"; }
# peer_requests CLIENT: the requests of one yardstick per round.
peer_requests() {
  awk -v prefix="/$1/" 'index($4, prefix) == 1' "$WORK/log/peers.log" | tally "$ROUNDS"
}

# stats CLIENT: "min median max" seconds of its rounds.
stats() {
  printf '%s\n' ${TIMES[$1]} | sort -g | awk '{ a[NR] = $1 }
    END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
          printf "%.3f %.3f %.3f", a[1], m, a[NR] }'
}
median() { stats "$1" | cut -d' ' -f2; }
best() { stats "$1" | cut -d' ' -f1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# row LABEL CLIENT REQUESTS [UNIT_BYTES UNIT_COUNT]: one line of a table.
row() {
  local s min med max rate
  s=$(stats "$2"); read -r min med max <<<"$s"
  if [ -n "${4:-}" ]; then rate=$(awk -v b="$4" -v t="$med" 'BEGIN { printf "%.0f MB/s", b / 1e6 / t }')
  else rate=$(awk -v n="$5" -v t="$med" 'BEGIN { printf "%.3f ms/file", t * 1000 / n }'); fi
  printf '  %-34s %8s %8s %8s  %13s  %5s MiB  %s\n' "$1" "$min" "$med" "$max" "$rate" \
    $(( ${RSS[$2]} / 1024 )) "$3"
}
header() {
  printf '  %-34s %8s %8s %8s  %13s  %9s  %s\n' "client" "min s" "median" "max s" "rate (median)" \
    "peak RSS" "requests per run (server log)"
}

# ---- One big object ----------------------------------------------------------

echo
echo "== One ${BIG_MIB} MiB object, ${ROUNDS} rounds interleaved =="
BIG=bench/big/object.bin
# big_run CLIENT: one timed run of one client, its file compared with the source.
big_run() {
  local out=$WORK/out.bin
  case $1 in
    ours) ours big-ours big/ "$WORK/ours-big" "$ENDPOINT"; out=$WORK/ours-big/object.bin ;;
    pattern) measure big-pattern "$BUILD/pattern_client" --expect-crc "$BIG_CRC" "$PEER/pattern/$BIG" "$out" ;;
    pattern-sync) measure big-pattern-sync "$BUILD/pattern_client" --fdatasync --expect-crc "$BIG_CRC" \
                    "$PEER/pattern-sync/$BIG" "$out" ;;
    pattern-emu) measure big-pattern-emu "$BUILD/pattern_client" "$ENDPOINT/$BIG" "$out" ;;
    pattern-sync-emu) measure big-pattern-sync-emu "$BUILD/pattern_client" --fdatasync "$ENDPOINT/$BIG" "$out" ;;
    curl) measure big-curl curl -sSf -o "$out" "$PEER/curl/$BIG" ;;
    aria2c) measure big-aria2c aria2c -q -x3 -s3 -k30M --file-allocation=none --allow-overwrite=true \
              -d "$WORK" -o out.bin "$PEER/aria2c/$BIG" ;;
  esac
  cmp "$out" "$ROOT/$BIG" || die "$1: wrong content"
  rm -rf "$WORK/out.bin" "$WORK/ours-big"
}
# in_round_order CLIENT... : the clients in round $r's order. Each round
# starts with another client and takes them at another stride (every client,
# every second one, ...), so no client runs after the same other one in
# every round: what one client leaves behind (dirty pages, freed memory the
# host has to hand back) does not always fall on the same next one.
in_round_order() {
  local n=$# i start stride a b t
  local all=("$@")
  start=$(( 2 * (r - 1) % n ))
  stride=$(( n > 1 ? (r - 1) % (n - 1) + 1 : 1 ))
  for (( ; ; stride = stride % (n - 1) + 1)); do  # a stride that reaches every client
    a=$stride b=$n
    while (( b )); do t=$((a % b)) a=$b b=$t; done
    (( a == 1 )) && break
  done
  for ((i = 0; i < n; i++)); do echo "${all[(start + i * stride) % n]}"; done
}
for r in $(seq 1 "$ROUNDS"); do
  echo "  round $r of $ROUNDS..."
  for c in $(in_round_order ours pattern pattern-sync pattern-emu pattern-sync-emu curl aria2c); do big_run "$c"; done
done

header
row "ours (from the emulator)" big-ours "$(our_requests big-ours)" "$BIG_BYTES"
row "our pattern (from the emulator)" big-pattern-emu "(as from nginx)" "$BIG_BYTES"
row "our pattern + fdatasync (emulator)" big-pattern-sync-emu "(as from nginx)" "$BIG_BYTES"
for c in pattern pattern-sync curl aria2c; do
  case $c in
    pattern) label="our pattern" ;;
    pattern-sync) label="our pattern + fdatasync" ;;
    curl) label="curl, one stream" ;;
    aria2c) label="aria2c -x3 -s3 -k30M" ;;
  esac
  row "$label" "big-$c" "$(peer_requests "$c")" "$BIG_BYTES"
done
echo "  Throughput of ours / yardstick (above 1: ours is faster), of the medians (of the best rounds):"
for c in pattern-sync pattern pattern-sync-emu pattern-emu curl aria2c; do
  case $c in
    pattern-sync) label="our pattern + fdatasync" ;;
    pattern) label="our pattern" ;;
    pattern-sync-emu) label="our pattern + fdatasync (emulator)" ;;
    pattern-emu) label="our pattern (from the emulator)" ;;
    curl) label="curl, one stream" ;;
    aria2c) label="aria2c -x3" ;;
  esac
  printf '    ours / %-32s %s  (%s)\n' "$label" "$(ratio "$(median "big-$c")" "$(median big-ours)")" \
    "$(ratio "$(best "big-$c")" "$(best big-ours)")"
done
printf '  Throughput of our pattern from the emulator / from nginx (above 1: the emulator is faster): %s  (%s)\n' \
  "$(ratio "$(median big-pattern)" "$(median big-pattern-emu)")" "$(ratio "$(best big-pattern)" "$(best big-pattern-emu)")"

# ---- Interruptions ------------------------------------------------------------

echo
echo "== ${KILLS} kills (kill -9) at random moments of one download of the ${BIG_MIB} MiB object =="
# The download runs and is killed at a random moment of its transfer (once
# its partial file exists, within half our median time, less for each later
# run), then runs again in the same folder, KILLS times; then it runs to its
# end. Only kills of a run that had asked for parts and not yet put the file
# in place count (a kill during the final flush counts too, at no cost). The emulator logs the bytes of
# every body it handed to the socket ("# sent N"), also of bodies cut short by
# a kill: all of them less the object's size is what the kills cost.
KILL_DIR=$WORK/ours-kill
rm -rf "$KILL_DIR"
before=$(wc -l < "$EMU_LOG")
big_median_ms=$(awk -v t="$(median big-ours)" 'BEGIN { printf "%d", t * 1000 }')
# start_kill_run: one run of the program into KILL_DIR in the background
# (its pid in $!), with a fresh home so that no history changes the questions.
start_kill_run() {
  rm -rf "$WORK/home"; mkdir -p "$WORK/home"
  ours_input big/ "$KILL_DIR" "" > "$WORK/ours.in"
  env -C "$WORK" HOME="$WORK/home" VARNOK_OSS_ENDPOINT="$ENDPOINT" \
    "$SRC/$BUILD/varnok-virorivi" < "$WORK/ours.in" > "$WORK/kill.out" 2>&1 &
}
hits=0
for k in $(seq 1 "$KILLS"); do
  run_start=$(wc -l < "$EMU_LOG")
  start_kill_run
  pid=$!
  for i in $(seq 1 1000); do  # up to 10 s for the partial file
    [ -e "$KILL_DIR/object.bin.temp" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  # Later runs have less left to fetch: the window shrinks with each kill.
  at_ms=$(( RANDOM % (big_median_ms / (2 * k) + 1) ))
  sleep "$(awk -v ms="$at_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  killed=no
  [ ! -e "$KILL_DIR/object.bin" ] && kill -9 "$pid" 2>/dev/null && killed=yes
  wait "$pid" 2>/dev/null || true
  sleep 1  # the emulator logs a cut body once its socket refuses more
  # A kill counts when it ended a run that had asked for parts of the object
  # and not yet put it in place.
  if [ $killed = yes ] && tail -n +$((run_start + 1)) "$EMU_LOG" |
       awk -v key="${BIG#bench/}" '$1 == "GET" && $3 != "-" && $4 == key { found = 1 } END { exit !found }'; then
    hits=$((hits + 1))
    echo "  kill $k of $KILLS: ${at_ms} ms after the partial file appeared, during the download"
  else
    echo "  kill $k of $KILLS: ${at_ms} ms after the partial file appeared, before any part or after the end (not counted)"
  fi
  [ -e "$KILL_DIR/object.bin" ] && break  # nothing left to interrupt
done
start_kill_run
wait $! || die "ours: the download after the kills failed: $(tail -3 "$WORK/kill.out")"
cmp "$KILL_DIR/object.bin" "$ROOT/$BIG" || die "ours: wrong content after the kills"
sleep 0.5  # the emulator logs a cut body once its socket refuses more
sent=$(tail -n +$((before + 1)) "$EMU_LOG" | awk -v key="${BIG#bench/}" '$1 == "#" && $2 == "sent" && $NF == key { s += $3 } END { printf "%.0f", s }')
awk -v sent="$sent" -v size="$BIG_BYTES" -v kills="$hits" 'BEGIN {
  lost = (sent - size) / 1048576
  printf "  bytes sent for the object in all runs: %.1f MiB, of which fetched again: %.1f MiB\n", sent / 1048576, lost
  if (kills == 0) { print "  no kill came during the transfer"; exit }
  printf "  fetched again per kill (%d kills during the transfer): %.1f MiB; per part in flight (3 per kill): %.1f MiB\n", kills, lost / kills, lost / kills / 3 }'
rm -rf "$KILL_DIR"

# ---- Small objects -------------------------------------------------------------

echo
echo "== ${SMALL_COUNT} objects of 4 KiB, ${ROUNDS} rounds interleaved =="
(cd "$ROOT/bench/small" && ls) | sed "s|^\(.*\)\$|url = \"$PEER/curl-small/bench/small/\1\"\\noutput = \"$WORK/curl-small/\1\"|" \
  > "$WORK/curl.cfg"
# The same requests to the emulator (it serves requests without a signature
# too): how much of the gap between ours and curl is the server's.
sed -e "s|$PEER/curl-small/|$ENDPOINT/|" -e "s|$WORK/curl-small/|$WORK/curl-emu-small/|" \
  "$WORK/curl.cfg" > "$WORK/curl-emu.cfg"
small_run() {
  local dir=$WORK/$1-small
  case $1 in
    ours) ours small-ours small/ "$dir" "$ENDPOINT" ;;
    curl) rm -rf "$dir"; measure small-curl curl -sSf --create-dirs -K "$WORK/curl.cfg" ;;
    curl-emu) rm -rf "$dir"; measure small-curl-emu curl -sSf --create-dirs -K "$WORK/curl-emu.cfg" ;;
  esac
  diff -rq --exclude='.varnok-virorivi-ledger*' "$ROOT/bench/small" "$dir" >/dev/null || die "$1: wrong small files"
  rm -rf "$dir"
}
for r in $(seq 1 "$ROUNDS"); do
  echo "  round $r of $ROUNDS..."
  for c in $(in_round_order ours curl curl-emu); do small_run "$c"; done
done

header
row "ours (listing included)" small-ours "$(our_requests small-ours)" "" "$SMALL_COUNT"
row "curl (from the emulator)" small-curl-emu "(as from nginx)" "" "$SMALL_COUNT"
row "curl, one connection, GET each" small-curl \
  "$(peer_requests curl-small)" "" "$SMALL_COUNT"
echo "  Time per file of ours / curl (below 1: ours is faster), of the medians (of the best rounds):" \
  "$(ratio "$(median small-ours)" "$(median small-curl)")  ($(ratio "$(best small-ours)" "$(best small-curl)"))"
echo "  Time per file of curl from the emulator / from nginx (above 1: the emulator is slower):" \
  "$(ratio "$(median small-curl-emu)" "$(median small-curl)")  ($(ratio "$(best small-curl-emu)" "$(best small-curl)"))"

# ---- Listing -------------------------------------------------------------------

echo
echo "== Menu of ${LIST_KEYS} keys in one folder (once) =="
echo "  listing..."
(cd "$ROOT/bench/list" && seq -w 1 "$LIST_KEYS" | sed 's/^/k/' | xargs touch)
first=k$(seq -w 1 "$LIST_KEYS" | sed -n 1p)
echo "first" > "$ROOT/bench/list/$first"
# Entry 1 (the first key) ends the dialogue with one small download.
ours list-ours list/ "$WORK/ours-list" "$ENDPOINT" 1
[ "$(cat "$WORK/ours-list/$first")" = first ] || die "ours: the chosen entry was not downloaded"
grep -q "k$LIST_KEYS" "$WORK/out.txt" || die "ours: the menu does not show the last key"
menu_lists=$(grep -c 'list-type=2.*delimiter=\|delimiter=.*list-type=2' "$WORK/log/list-ours.log" || true)
least=$(( (LIST_KEYS + 999) / 1000 ))
echo "  ours: $menu_lists list requests for the menu, peak RSS $(( ${RSS[list-ours]} / 1024 )) MiB,"
echo "        $(stats list-ours | cut -d' ' -f1) s including the choice and one small download"
echo "  all requests: $(tally < "$WORK/log/list-ours.log")"
echo "  pages of 1,000 keys would take $least requests"
echo "  List requests of ours / pages of 1,000 (below or at 1: as few as the service allows): $(ratio "$menu_lists" "$least")"

# ---- CRC-64 --------------------------------------------------------------------

echo
echo "== CRC-64 on 1 GiB in memory =="
"$BUILD/crc64_bench"
