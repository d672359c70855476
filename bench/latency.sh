#!/usr/bin/env bash
# The program and its peers over a link with a real round trip, and loss:
# the servers (our emulator behind an nginx front, nginx alone for the peers)
# in one network namespace, the clients in another, joined through a third
# that delays and drops packets in user space (vde_switch as a hub on one tap,
# wirefilter on the other). The kernel has no netem; without larger tap
# queues, a longer Unix datagram queue and 4 MiB buffers on the vde
# processes' sockets this link drops packets of its own under load, so every
# figure comes with the TCP retransmissions of its runs (0 on a loss-free
# link, else the figure is not the link's) and the round trip measured idle
# and under load. Rounds are interleaved as in bench/run.sh, every output is
# compared with its source. Needs root; removes its namespaces and processes
# on every way out, Ctrl-C included. README, "Benchmarks", says what the
# figures mean.
#
# Usage: make bench-latency [FULL=1] [LINKS="RTT_MS:LOSS_PCT ..."] [BIG_MIB=N]
#        [SMALL_COUNT=N] [LIST_KEYS=N] [ROUNDS=N]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD:-build}
if [ -n "${FULL:-}" ]; then
  LINKS=${LINKS:-"0:0 0:0.1 50:0 50:0.1 150:0 150:0.1"} BIG_MIB=${BIG_MIB:-512} ROUNDS=${ROUNDS:-5}
fi
LINKS=${LINKS:-"0:0 150:0 150:0.1"}  # round trip in ms : loss in percent, each way
BIG_MIB=${BIG_MIB:-128}
SMALL_COUNT=${SMALL_COUNT:-300}
LIST_KEYS=${LIST_KEYS:-10000}
ROUNDS=${ROUNDS:-3}
for v in BIG_MIB SMALL_COUNT LIST_KEYS ROUNDS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive whole number, not '${!v}'"; exit 2; }
done
for link in $LINKS; do
  [[ $link =~ ^[0-9]+:[0-9]+(\.[0-9]+)?$ ]] || { echo "LINKS: '$link' is not RTT_MS:LOSS_PCT"; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "bench/latency.sh needs root (network namespaces)"; exit 1; }
for tool in ip vde_switch wirefilter nginx aria2c curl bc python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh --bench"; exit 1; }
done
for bin in varnok-virorivi oss-emulator; do
  [ -x "$BUILD/$bin" ] || { echo "$BUILD/$bin is missing: run make bench-latency"; exit 1; }
done

BIG_BYTES=$((BIG_MIB * 1024 * 1024))
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnok-latency.XXXXXX")
SERVED=$(mktemp -d /dev/shm/varnok-latency.XXXXXX)  # the served objects, in memory
chmod 755 "$WORK" "$SERVED"
ROOT=$SERVED/root
KEY_ID=LTAI5tBenchAccessKeyId01
KEY_SECRET=BenchSecretForTheLocalEmulat0
REGION=cn-hangzhou
NS_S=vvlat-srv-$$ NS_M=vvlat-mid-$$ NS_C=vvlat-cli-$$
SERVER_IP=198.18.0.1 CLIENT_IP=198.18.0.2  # the benchmarking range: nowhere else
PORT=8080
# The link's processes get cores of their own, the clients others (both ends
# of the machine), so neither steals the other's time.
CORES=$(nproc)
LINK_CPUS=$((CORES - 1)),$((CORES - 2))
CLIENT_CPUS=0-$((CORES > 8 ? 5 : CORES - 3))
PIDS=()       # background processes of ours, ended at exit
GROUPS_=()    # process groups (wirefilter and its feeding sleep)
cleanup() {
  trap - EXIT INT TERM
  for g in "${GROUPS_[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${VDE_PID:-}" ]; then kill "$VDE_PID" 2>/dev/null || true; fi
  for ns in "$NS_C" "$NS_M" "$NS_S"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK" "$SERVED"
}
trap cleanup EXIT
trap 'echo " interrupted"; exit 130' INT TERM
die() { echo "$*" >&2; exit 1; }
in_s() { ip netns exec "$NS_S" "$@"; }
in_m() { ip netns exec "$NS_M" "$@"; }
in_c() { ip netns exec "$NS_C" "$@"; }

# ---- Data ------------------------------------------------------------------

echo "Preparing one ${BIG_MIB} MiB object, ${SMALL_COUNT} objects of 4 KiB and ${LIST_KEYS} keys to list..."
mkdir -p "$ROOT/bench/big" "$ROOT/bench/small" "$ROOT/bench/list" "$WORK/log" "$WORK/home"
head -c "$BIG_BYTES" /dev/urandom > "$ROOT/bench/big/object.bin"
head -c $((SMALL_COUNT * 4096)) /dev/urandom |
  split -a 6 -d -b 4096 --additional-suffix=.bin - "$ROOT/bench/small/f"
(cd "$ROOT/bench/list" && seq -w 1 "$LIST_KEYS" | sed 's/^/k/' | xargs touch)
FIRST_KEY=k$(seq -w 1 "$LIST_KEYS" | sed -n 1p)
echo first > "$ROOT/bench/list/$FIRST_KEY"
echo ready > "$ROOT/ready"

# ---- Namespaces and the link -------------------------------------------------

ip netns add "$NS_S"; ip netns add "$NS_M"; ip netns add "$NS_C"
ip link add vs0 netns "$NS_S" type veth peer name vs1 netns "$NS_M"
ip link add vc0 netns "$NS_C" type veth peer name vc1 netns "$NS_M"
ip -n "$NS_S" addr add "$SERVER_IP/24" dev vs0
ip -n "$NS_C" addr add "$CLIENT_IP/24" dev vc0
for ns in "$NS_S" "$NS_M" "$NS_C"; do ip -n "$ns" link set lo up; done
ip -n "$NS_S" link set vs0 up; ip -n "$NS_C" link set vc0 up
ip -n "$NS_M" tuntap add dev ts mode tap
ip -n "$NS_M" tuntap add dev tc mode tap
ip -n "$NS_M" link add brs type bridge
ip -n "$NS_M" link add brc type bridge
ip -n "$NS_M" link set vs1 master brs; ip -n "$NS_M" link set ts master brs
ip -n "$NS_M" link set vc1 master brc; ip -n "$NS_M" link set tc master brc
for dev in ts tc; do ip -n "$NS_M" link set "$dev" txqueuelen 32767; done  # the most a tap takes
for dev in vs1 vc1 ts tc brs brc; do ip -n "$NS_M" link set "$dev" up; done
# Read when a socket is made: before the vde processes start. With sixteen
# and more streams at 150 ms, a queue of 1,000 datagrams between the two vde
# processes still overflows in bursts.
in_m sysctl -qw net.unix.max_dgram_qlen=16384

# start_link RTT_MS LOSS_PCT: the hub on one tap, wirefilter (half the round
# trip each way, the loss each way) between it and the other tap.
start_link() {
  local half loss args=()
  half=$(( $1 / 2 )) loss=$2
  rm -rf "$WORK/vde.ctl" "$WORK/vde.pid" "$WORK/wf.pid"
  in_m taskset -c "$LINK_CPUS" vde_switch --hub -t ts -s "$WORK/vde.ctl" -d -p "$WORK/vde.pid" \
    >"$WORK/log/vde.log" 2>&1
  for i in $(seq 1 100); do [ -s "$WORK/vde.pid" ] && break; sleep 0.05; done
  [ -s "$WORK/vde.pid" ] || die "vde_switch did not start: $(cat "$WORK/log/vde.log")"
  VDE_PID=$(cat "$WORK/vde.pid")
  (( half > 0 )) && args+=(-d "$half")
  [ "$loss" != 0 ] && args+=(-l "$loss")
  # Fed by a sleep that never ends (wirefilter reads commands from its
  # input), in a session of its own so that both end together.
  setsid ip netns exec "$NS_M" bash -c 'echo $$ > "$1"; shift; exec "$@" < <(exec sleep infinity)' \
    wf "$WORK/wf.pid" taskset -c "$LINK_CPUS" wirefilter -v "$WORK/vde.ctl:tap://tc" "${args[@]}" \
    >"$WORK/log/wirefilter.log" 2>&1 &
  for i in $(seq 1 100); do [ -s "$WORK/wf.pid" ] && break; sleep 0.05; done
  [ -s "$WORK/wf.pid" ] || die "wirefilter did not start"
  WF_PID=$(cat "$WORK/wf.pid")
  GROUPS_+=("$WF_PID")
  for i in $(seq 1 100); do
    in_c curl -sf -m 2 -o /dev/null "http://$SERVER_IP:$PORT/ready" 2>/dev/null && break
    sleep 0.1
  done
  in_c curl -sf -m 5 -o /dev/null "http://$SERVER_IP:$PORT/ready" || die "the link carries nothing"
  python3 "$SRC/bench/sockbuf.py" $((32 << 20)) "$VDE_PID" "$WF_PID" \
    >/dev/null || die "could not set the vde processes' socket buffers"
}
tap_drops() {  # packets both taps dropped so far
  local dev sum=0
  for dev in ts tc; do
    sum=$(( sum + $(ip -n "$NS_M" -s link show "$dev" | awk '/TX:/ { getline; print $4 }') ))
  done
  echo "$sum"
}
stop_link() {
  kill -- "-$WF_PID" 2>/dev/null || true
  kill "$VDE_PID" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$VDE_PID" 2>/dev/null || kill -0 "$WF_PID" 2>/dev/null || break
    sleep 0.05
  done
  VDE_PID=""
}

# ---- Servers -----------------------------------------------------------------

EMU_LOG=$WORK/log/emu.log
exec {EMU_FD}< <(exec ip netns exec "$NS_S" "$BUILD/oss-emulator" --root "$ROOT" --port 0 \
  --region "$REGION" --allow-unsigned --access-key-id "$KEY_ID" --access-key-secret "$KEY_SECRET" \
  --access-log "$EMU_LOG" 2>"$WORK/emu.err")
PIDS+=($!)
read -r -t 30 -u "$EMU_FD" announced || die "the emulator did not announce its endpoint: $(cat "$WORK/emu.err")"
EMU=${announced#export VARNOK_OSS_ENDPOINT=http://}
[[ $EMU =~ ^127\.0\.0\.1:[0-9]+$ ]] || die "unexpected emulator announcement: $announced"
# The emulator answers on loopback only: an nginx front in its namespace
# passes the program's requests on unbuffered, as the service's own front
# would; the peers get the same files from nginx itself (/peer/...).
cat > "$WORK/nginx.conf" <<NGINX
worker_processes 4; daemon off; pid $WORK/nginx.pid; error_log $WORK/log/nginx.err;
events { worker_connections 4096; }
http {
  log_format pattern '\$request_method \$status \$http_range \$request_uri';
  access_log $WORK/log/nginx.log pattern;
  sendfile on;
  upstream emulator { server $EMU; keepalive 256; }
  server { listen $SERVER_IP:$PORT reuseport backlog=4096;
    keepalive_requests 100000;
    location = /ready { root $ROOT; }
    location /peer/ { alias $ROOT/; }
    location / {
      proxy_pass http://emulator;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 300s;
    } }
}
NGINX
ip netns exec "$NS_S" nginx -c "$WORK/nginx.conf" 2>>"$WORK/log/nginx.err" &
PIDS+=($!)
ENDPOINT=http://$SERVER_IP:$PORT
PEER=$ENDPOINT/peer

# ---- Measuring -------------------------------------------------------------

declare -A TIMES RSS RETRANS
# retrans NS: TCP segments sent again so far in namespace NS.
retrans() {
  ip netns exec "$1" awk '/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RetransSegs") c = i; h = 1 }
                                    else print $c }' /proc/net/snmp
}
# measure CLIENT COMMAND...: one timed run in the clients' namespace.
measure() {
  local client=$1; shift
  sync
  local t0 t1 rss r0 r1
  r0=$(( $(retrans "$NS_S") + $(retrans "$NS_C") ))
  t0=$(date +%s.%N)
  if ! in_c taskset -c "$CLIENT_CPUS" /usr/bin/time -v -o "$WORK/time.txt" "$@" \
       >"$WORK/out.txt" 2>"$WORK/err.txt"; then
    tail -5 "$WORK/out.txt" "$WORK/err.txt" >&2
    die "$client failed"
  fi
  t1=$(date +%s.%N)
  r1=$(( $(retrans "$NS_S") + $(retrans "$NS_C") ))
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
  TIMES[$client]+="$(echo "$t1 - $t0" | bc -l) "
  RETRANS[$client]=$(( ${RETRANS[$client]:-0} + r1 - r0 ))
  if [ -z "${RSS[$client]:-}" ] || [ "$rss" -gt "${RSS[$client]}" ]; then RSS[$client]=$rss; fi
}
# ours CLIENT PREFIX DIR [ENTRY]: the program with its answers piped in.
ours() {
  local code
  rm -rf "$WORK/home" "$3"; mkdir -p "$WORK/home"
  code=$(printf '%s|%s|oss://bench/%s|oss-%s' "$KEY_ID" "$KEY_SECRET" "$2" "$REGION" | base64 -w0)
  printf '2\n\n%s\n%s\n%s\n1\n' "$code" "${4:-}" "$3" > "$WORK/ours.in"
  local before
  before=$(wc -l < "$EMU_LOG")
  measure "$1" env -C "$WORK" HOME="$WORK/home" VARNOK_OSS_ENDPOINT="$ENDPOINT" \
    "$SRC/$BUILD/varnok-virorivi" < "$WORK/ours.in"
  tail -n +$((before + 1)) "$EMU_LOG" >> "$WORK/log/$1.log"
}
stats() {
  printf '%s\n' ${TIMES[$1]} | sort -g | awk '{ a[NR] = $1 }
    END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
          printf "%.3f %.3f %.3f", a[1], m, a[NR] }'
}
median() { stats "$1" | cut -d' ' -f2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# connect_ms: one TCP connect's time through the link, in ms.
connect_ms() {
  in_c curl -s -m 10 -o /dev/null -w '%{time_connect}' "$ENDPOINT/ready" |
    awk '{ printf "%.1f", $1 * 1000 }'
}
# The round trip every 0.5 s while a work runs (start_probe, stop_probe).
start_probe() {
  ( while :; do connect_ms >> "$WORK/probe.txt"; echo >> "$WORK/probe.txt"; sleep 0.5; done ) &
  PROBE=$!
}
stop_probe() { kill "$PROBE" 2>/dev/null || true; wait "$PROBE" 2>/dev/null || true; }
spread() {  # "median max" of the numbers on standard input
  sort -g | awk 'NF { a[++n] = $1 } END { if (!n) { print "- -"; exit }
    printf "%.1f %.1f", a[int((n + 1) / 2)], a[n] }'
}
in_round_order() {  # the clients in round $r's order (as bench/run.sh)
  local n=$# i start
  local all=("$@")
  start=$(( (r - 1) % n ))
  if (( r % 2 )); then for ((i = 0; i < n; i++)); do echo "${all[(start + i) % n]}"; done
  else for ((i = n - 1; i >= 0; i--)); do echo "${all[(start + i) % n]}"; done; fi
}

# The peers' inputs: the same objects, from nginx.
(cd "$ROOT/bench/small" && ls) > "$WORK/small.names"
sed "s|^\(.*\)\$|$PEER/bench/small/\1\n  out=\1|" "$WORK/small.names" > "$WORK/aria2c.in"
sed "s|^\(.*\)\$|url = \"$PEER/bench/small/\1\"\noutput = \"$WORK/curl-small/\1\"|" \
  "$WORK/small.names" > "$WORK/curl.cfg"
# aria2c splits no range below -k: small enough that -x16 makes 16 streams.
SPLIT_MIB=$(( BIG_MIB / 16 < 20 ? (BIG_MIB / 16 > 0 ? BIG_MIB / 16 : 1) : 20 ))

small_run() {
  local dir=$WORK/$1-small
  rm -rf "$dir"
  case $1 in
    ours) ours small-ours small/ "$dir" ;;
    aria2c-j3|aria2c-j16)
      measure "small-$1" aria2c -q "-j${1#aria2c-j}" -x1 --file-allocation=none \
        --allow-overwrite=true -d "$dir" -i "$WORK/aria2c.in" ;;
    curl-z16) measure small-curl-z16 curl -sSf --create-dirs -Z --parallel-max 16 -K "$WORK/curl.cfg"
              dir=$WORK/curl-small ;;
  esac
  diff -rq --exclude='.varnok-virorivi-ledger*' "$ROOT/bench/small" "$dir" >/dev/null ||
    die "$1: wrong small files"
  rm -rf "$dir"
}
big_run() {
  local out=$WORK/out.bin
  case $1 in
    ours) ours big-ours big/ "$WORK/ours-big"; out=$WORK/ours-big/object.bin ;;
    curl) measure big-curl curl -sSf -o "$out" "$PEER/bench/big/object.bin" ;;
    aria2c-x3) measure big-aria2c-x3 aria2c -q -x3 -s3 -k30M --file-allocation=none \
                 --allow-overwrite=true -d "$WORK" -o out.bin "$PEER/bench/big/object.bin" ;;
    aria2c-x16) measure big-aria2c-x16 aria2c -q -x16 -s16 "-k${SPLIT_MIB}M" --file-allocation=none \
                  --allow-overwrite=true -d "$WORK" -o out.bin "$PEER/bench/big/object.bin" ;;
  esac
  cmp "$out" "$ROOT/bench/big/object.bin" || die "$1: wrong content"
  rm -rf "$WORK/out.bin" "$WORK/ours-big"
}
# list_walk: the listing's pages one after another with curl (unsigned, as
# the emulator allows here): the floor of a sequential listing.
urlencode() {
  local s=$1 i c out=""
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in [A-Za-z0-9._~-]) out+=$c ;; *) out+=$(printf '%%%02X' "'$c") ;; esac
  done
  printf '%s' "$out"
}
list_walk() {
  local token="" page=0 url
  while :; do
    url="$ENDPOINT/bench/?list-type=2&prefix=list%2F&delimiter=%2F&max-keys=1000"
    [ -n "$token" ] && url+="&continuation-token=$(urlencode "$token")"
    curl -sSf "$url" > "$WORK/page.xml"
    page=$((page + 1))
    token=$(sed -n 's:.*<NextContinuationToken>\(.*\)</NextContinuationToken>.*:\1:p' "$WORK/page.xml")
    [ -z "$token" ] && break
  done
  echo "$page" > "$WORK/pages.txt"
}
export -f urlencode list_walk
list_run() {
  case $1 in
    ours) ours list-ours list/ "$WORK/ours-list" 1
          [ "$(cat "$WORK/ours-list/$FIRST_KEY")" = first ] || die "ours: the chosen entry was not downloaded"
          grep -q "k$LIST_KEYS" "$WORK/out.txt" || die "ours: the menu does not show the last key"
          rm -rf "$WORK/ours-list" ;;
    curl) measure list-curl env WORK="$WORK" ENDPOINT="$ENDPOINT" bash -c list_walk ;;
  esac
}

row() {  # LABEL CLIENT [BYTES|""] [COUNT]
  local s min med max rate
  s=$(stats "$2"); read -r min med max <<<"$s"
  if [ -n "$3" ]; then rate=$(awk -v b="$3" -v t="$med" 'BEGIN { printf "%.1f MB/s", b / 1e6 / t }')
  elif [ -n "${4:-}" ]; then rate=$(awk -v n="$4" -v t="$med" 'BEGIN { printf "%.1f ms/file", t * 1000 / n }')
  else rate=""; fi
  printf '    %-22s %8s %8s %8s  %13s  %5s MiB  %s\n' "$1" "$min" "$med" "$max" "$rate" \
    $(( ${RSS[$2]} / 1024 )) "${RETRANS[$2]}"
}
header() {
  printf '    %-22s %8s %8s %8s  %13s  %9s  %s\n' client "min s" median "max s" "rate (median)" \
    "peak RSS" "TCP retransmissions"
}
requests() {  # the program's requests per run, from the emulator's log
  awk -v runs="$ROUNDS" '/^#/ { next }
    { if ($4 ~ /[?&]list-type=2/) list++; else if ($1 == "HEAD") head++; else if ($3 != "-") ranged++; else get++ }
    END { printf "HEAD %g, GET %g, ranged GET %g, list %g", head / runs, get / runs, ranged / runs, list / runs }' \
    "$WORK/log/$1.log"
}

SUMMARY=()
echo "Link: vde_switch + wirefilter on cores $LINK_CPUS, clients on cores $CLIENT_CPUS; $ROUNDS rounds a setting"
for link in $LINKS; do
  rtt=${link%%:*} loss=${link#*:}
  TIMES=() RSS=() RETRANS=()
  rm -f "$WORK"/log/*-ours.log "$WORK/probe.txt"
  echo
  echo "== Round trip ${rtt} ms, loss ${loss} % each way =="
  start_link "$rtt" "$loss"
  idle=$(for i in 1 2 3 4 5; do connect_ms; echo; done | spread)
  drops_before=$(tap_drops)
  for r in $(seq 1 "$ROUNDS"); do
    echo "  round $r of $ROUNDS..."
    for c in $(in_round_order ours aria2c-j3 aria2c-j16 curl-z16); do small_run "$c"; done
    start_probe
    for c in $(in_round_order ours curl aria2c-x3 aria2c-x16); do big_run "$c"; done
    stop_probe
    for c in $(in_round_order ours curl); do list_run "$c"; done
  done
  loaded=$(spread < "$WORK/probe.txt")
  drops=$(( $(tap_drops) - drops_before ))
  stop_link
  echo "  TCP connect time (a round trip): idle median/max ${idle% *}/${idle#* } ms;" \
    "during the big object median/max ${loaded% *}/${loaded#* } ms; tap drops $drops"
  echo "  ${SMALL_COUNT} objects of 4 KiB (ours: login, menu listing and download listing included):"
  header
  row "ours" small-ours "" "$SMALL_COUNT"
  for c in aria2c-j3 aria2c-j16 curl-z16; do row "$c" "small-$c" "" "$SMALL_COUNT"; done
  echo "    ours: $(requests small-ours)"
  rtt_s=$(awk -v ms="${idle% *}" 'BEGIN { printf "%.4f", ms / 1000 }')
  floor16=$(awk -v t="$rtt_s" -v n="$SMALL_COUNT" 'BEGIN { printf "%.3f", t * n / 16 }')
  floor3=$(awk -v t="$rtt_s" -v n="$SMALL_COUNT" 'BEGIN { printf "%.3f", t * n / 3 }')
  s1=$(ratio "$(median small-ours)" "$(median small-aria2c-j16)")
  s2=$(ratio "$(median small-ours)" "$(median small-aria2c-j3)")
  echo "    time of ours / aria2c -j16: $s1, / aria2c -j3: $s2, / curl -Z 16: $(ratio "$(median small-ours)" "$(median small-curl-z16)") (below 1: ours is faster)"
  s3=n/a
  if [ "$rtt" != 0 ]; then
    s3=$(ratio "$(median small-ours)" "$floor16")
    echo "    floors of the transfers alone (RTT x files / k): 3 in flight ${floor3} s, 16 in flight ${floor16} s; ours / 16-in-flight floor: $s3"
  fi
  echo "  One ${BIG_MIB} MiB object:"
  header
  row "ours" big-ours "$BIG_BYTES"
  for c in curl aria2c-x3 aria2c-x16; do row "$c" "big-$c" "$BIG_BYTES"; done
  echo "    ours: $(requests big-ours)"
  b1=$(ratio "$(median big-aria2c-x16)" "$(median big-ours)")
  b2=$(ratio "$(median big-aria2c-x3)" "$(median big-ours)")
  echo "    throughput of ours / aria2c -x16: $b1, / aria2c -x3: $b2, / curl: $(ratio "$(median big-curl)" "$(median big-ours)") (above 1: ours is faster)"
  echo "  Menu of ${LIST_KEYS} keys (ours: login, menu, choice and one small download included):"
  header
  row "ours" list-ours ""
  row "curl, pages in turn" list-curl ""
  echo "    ours: $(requests list-ours); curl walked $(cat "$WORK/pages.txt") pages"
  echo "    time of ours / curl walking the pages: $(ratio "$(median list-ours)" "$(median list-curl)")"
  SUMMARY+=("$(printf '  %4s ms %4s %%   small: ours/aria2c-j16 %s, ours/16-floor %s   big: ours/aria2c-x16 %s, ours/aria2c-x3 %s   ours big RSS %s MiB' \
    "$rtt" "$loss" "$s1" "$s3" "$b1" "$b2" $(( ${RSS[big-ours]} / 1024 )))")
done
echo
echo "== Summary (medians) =="
printf '%s\n' "${SUMMARY[@]}"
