#!/usr/bin/env bash
# The cost of metrics on the hot paths: the same vyrservice binary started twice, once as
# configured by default (metrics on) and once with `Metrics.Enabled: false`, driven in turn within
# each round, the order swapped every round so that a shared machine's load falls on both alike:
#   - unary gRPC calls per second: h2load, h2c, 64 calls in flight on 4 connections, each a
#     `Sync` without deadline or session (answered at once, status OK);
#   - REST requests per second: wrk, 64 connections, GET /v1/service/info.
#   bash bench/metrics/run.sh [vyrservice binary] [rounds] [seconds per measurement]
# SERVICE_CPUS and LOAD_CPUS (taskset lists, default 2-4 and 5-7) keep the services and the load
# generators on cores of their own. Both sides' answers are checked: every call and request
# succeeded (h2load, wrk), the service with metrics counted exactly the calls and requests the
# clients made, answered with OK and 200, and the one without answers /metrics with 404.
# Prints one line per round, then min / median / max per side of the rates and of the service's
# CPU time per call (from /proc: steadier than rates on a shared machine), and their on / off ratios.
set -euo pipefail

BIN=${1:-build/bench/bin/vyrservice}
ROUNDS=${2:-7}
SECONDS_EACH=${3:-5}
SERVICE_CPUS=${SERVICE_CPUS:-2-4}
LOAD_CPUS=${LOAD_CPUS:-5-7}
for tool in h2load wrk curl taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
BIN=$(realpath "$BIN")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-metrics-bench-XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

die() { echo "FAILED: $*" >&2; exit 1; }

# start_side <name> <true|false>: a service of its own (directory, TMPDIR, ports the system
# picks); sets REST_<name> and RPC_<name> (host:port).
start_side() {
  local name=$1 enabled=$2 dir="$WORK/$1"
  mkdir -p "$dir/tmp" "$dir/models"
  cat > "$dir/config.json" <<JSON
{"Cache": {"Directory": "$dir/cache"}, "LocalStoreDir": "$dir/models",
 "Connection": {"Host": "127.0.0.1", "Port": "0"}, "Api": {"Host": "127.0.0.1", "Port": "0"},
 "Metrics": {"Enabled": $enabled}}
JSON
  TMPDIR="$dir/tmp" taskset -c "$SERVICE_CPUS" "$BIN" run --config="$dir/config.json" > "$dir/service.log" 2>&1 &
  PIDS+=($!)
  printf -v "PID_$name" '%s' "$!"
  for _ in $(seq 600); do
    grep -q "Serving open API vyr service at" "$dir/service.log" && break
    kill -0 "${PIDS[-1]}" 2>/dev/null || { cat "$dir/service.log" >&2; die "the $name service ended"; }
    sleep 0.1
  done
  printf -v "REST_$name" '%s' "$(grep -o 'Serving open API vyr service at http://[^" ]*' "$dir/service.log" | sed 's/.*http:\/\///')"
  printf -v "RPC_$name" '%s' "$(grep -o 'Service has started.*Address=[0-9.:]*' "$dir/service.log" | sed 's/.*Address=//')"
}

start_side on true
start_side off false
printf '\0\0\0\0\0' > "$WORK/empty.grpc"   # one gRPC message: an empty SyncRequest
SYNC=/rpc/sync.SyncService/Sync

# The answers: the same REST body on both, a Sync answered with grpc-status 0 on both, /metrics
# only where metrics are on.
# (each names its own models directory)
[ "$(curl -sf "http://$REST_on/v1/service/info" | sed "s|$WORK/on|DIR|g")" = \
  "$(curl -sf "http://$REST_off/v1/service/info" | sed "s|$WORK/off|DIR|g")" ] ||
  die "the two services answer /v1/service/info differently"
for side in on off; do
  rpc=RPC_$side
  curl -s --http2-prior-knowledge -X POST -H 'content-type: application/grpc' -H 'te: trailers' \
    --data-binary @"$WORK/empty.grpc" -D "$WORK/sync-$side.head" -o /dev/null "http://${!rpc}$SYNC"
  grep -qi '^grpc-status: 0' "$WORK/sync-$side.head" || die "a Sync on the $side side: $(cat "$WORK/sync-$side.head")"
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$REST_on/metrics")" = 200 ] || die "/metrics with metrics on"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$REST_off/metrics")" = 404 ] || die "/metrics with metrics off"

# A series of the metrics side, 0 when absent.
series() { curl -s "http://$REST_on/metrics" | awk -v s="$1" '$1 == s {v = $2} END {print v + 0}'; }
GRPC_OK='vyr_grpc_calls_total{method="/sync.SyncService/Sync",wire="native",code="OK"}'
REST_OK='vyr_http_requests_total{listener="rest",route="/v1/service/info",method="GET",status="200"}'

# grpc <side> <calls>: prints "<calls per second> <calls succeeded>"; fails on any failed call.
# A fixed number of calls rather than a duration: every call ends, so the count compares exactly.
grpc() {
  local rpc=RPC_$1 out
  out=$(taskset -c "$LOAD_CPUS" h2load -t 2 -c 4 -m 16 -n "$2" -d "$WORK/empty.grpc" \
          -H 'content-type: application/grpc' -H 'te: trailers' "http://${!rpc}$SYNC")
  local done ok failed errored codes rps
  read -r done ok failed errored < <(echo "$out" | awk '/^requests:/ {print $6, $8, $10, $12}')
  codes=$(echo "$out" | awk '/^status codes:/ {print $3}')
  rps=$(echo "$out" | awk '/^finished in/ {print $4}')
  [ "$failed" = 0 ] && [ "$errored" = 0 ] && [ "$codes" = "$ok" ] && [ "$ok" = "$2" ] ||
    die "h2load on the $1 side: $out"
  echo "$rps $ok"
}

# rest <side> <seconds>: prints "<requests per second> <requests>"; fails on any error or non-2xx.
rest() {
  local api=REST_$1 out
  out=$(taskset -c "$LOAD_CPUS" wrk -t 3 -c 64 -d "${2}s" "http://${!api}/v1/service/info")
  if echo "$out" | grep -q -e 'Non-2xx' -e 'Socket errors'; then die "wrk on the $1 side: $out"; fi
  echo "$(echo "$out" | awk '/^Requests\/sec/ {print $2}') $(echo "$out" | awk '/requests in/ {print $1}')"
}

# CPU time the service process has used, in clock ticks (user + system, all threads).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)

# measure <load> <side>: one measurement, "<rate> <service CPU microseconds per call>". On the
# metrics side the service must have counted what the client made: every gRPC call exactly; REST
# requests, those wrk counted and at most the 64 still in flight when it stopped (answered, but
# not counted by wrk).
measure() {
  local load=$1 side=$2 key before rate count after amount=$SECONDS_EACH pid=PID_$2 cpu0 cpu1
  key=$GRPC_OK; [ "$load" = rest ] && key=$REST_OK
  [ "$load" = grpc ] && amount=$GRPC_CALLS
  [ "$side" = on ] && before=$(series "$key")
  cpu0=$(cpu_ticks "${!pid}")
  read -r rate count < <("$load" "$side" "$amount")
  cpu1=$(cpu_ticks "${!pid}")
  if [ "$side" = on ]; then
    after=$(series "$key")
    local counted=$((after - before))
    if [ "$load" = grpc ]; then
      [ "$counted" = "$count" ] || die "grpc: the client made $count calls, the service counted $counted"
    else
      [ "$counted" -ge "$count" ] && [ "$counted" -le $((count + 64)) ] ||
        die "rest: the client counted $count requests, the service $counted"
    fi
  fi
  echo "$rate $(awk -v t=$((cpu1 - cpu0)) -v hz="$TICK" -v n="$count" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}')"
}

# Warm-up, which also sizes the gRPC measurements to about SECONDS_EACH seconds.
read -r warm _ < <(grpc on 20000)
grpc off 20000 >/dev/null; rest on 1 >/dev/null; rest off 1 >/dev/null
GRPC_CALLS=$(awk -v r="$warm" -v s="$SECONDS_EACH" 'BEGIN {printf "%d", r * s}')
echo "cores: services on $SERVICE_CPUS, load generators on $LOAD_CPUS; $ROUNDS rounds; per side and load $GRPC_CALLS gRPC calls / ${SECONDS_EACH} s of REST"
# Each round measures both sides back to back, so its ratio compares moments of like load.
declare -A RATES CPU
for round in $(seq "$ROUNDS"); do
  order="on off"; [ $((round % 2)) -eq 0 ] && order="off on"
  for load in grpc rest; do
    declare -A pair=() cpu=()
    for side in $order; do
      read -r rate us < <(measure "$load" "$side")
      pair[$side]=$rate
      cpu[$side]=$us
      RATES[$load-$side]+="$rate "
      CPU[$load-$side]+="$us "
    done
    ratio=$(awk -v a="${pair[on]}" -v b="${pair[off]}" 'BEGIN {printf "%.3f", a / b}')
    RATES[$load-ratio]+="$ratio "
    cpuRatio=$(awk -v a="${cpu[on]}" -v b="${cpu[off]}" 'BEGIN {printf "%.3f", a / b}')
    CPU[$load-ratio]+="$cpuRatio "
    echo "round $round $load: metrics on ${pair[on]}/s ${cpu[on]} us CPU each, off ${pair[off]}/s ${cpu[off]} us CPU each; on / off: rate $ratio, CPU $cpuRatio"
  done
done

# "min median max" of a list of numbers.
stats() { tr ' ' '\n' | grep . | sort -g | awk -v f="$1" '{a[NR]=$1} END {printf f " " f " " f "\n", a[1], a[int((NR+1)/2)], a[NR]}'; }
# One table's rows: $1 names the array (RATES or CPU), $2 is the figures' format, $3 and $4 the
# rows' labels for gRPC and REST.
rows() {
  local -n figures=$1
  for load in grpc rest; do
    read -r onMin onMed onMax < <(echo "${figures[$load-on]}" | stats "$2")
    read -r offMin offMed offMax < <(echo "${figures[$load-off]}" | stats "$2")
    read -r rMin rMed rMax < <(echo "${figures[$load-ratio]}" | stats %.3f)
    label="$3"; [ "$load" = rest ] && label="$4"
    echo "| $label | $onMin / $onMed / $onMax | $offMin / $offMed / $offMax |" \
         "$(awk -v a="$onMed" -v b="$offMed" 'BEGIN {printf "%.3f", a / b}') | $rMin / $rMed / $rMax |"
  done
}
echo
echo "| load | metrics on: min / median / max | metrics off: min / median / max | on / off of the medians | on / off per round: min / median / max |"
echo "|---|---|---|---|---|"
rows RATES %.0f "unary gRPC calls/s" "REST requests/s"
echo
echo "| load | service CPU µs per call, metrics on: min / median / max | metrics off: min / median / max | on / off of the medians | on / off per round: min / median / max |"
echo "|---|---|---|---|---|"
rows CPU %.2f "unary gRPC" "REST"
