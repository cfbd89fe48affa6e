#!/usr/bin/env bash
# REST front vs nginx serving a static file of the same size, on this machine, in one run.
#   bash bench/rest/run.sh [vyrservice binary] [rounds] [seconds per measurement]
# Starts `vyrservice run` (ports chosen by the system, no plugins) and an nginx of its own, both
# on loopback; wrk drives each with 64 connections. The two servers alternate within each round,
# so the load of a shared machine falls on both alike. Prints one line per measurement and a
# table of medians.
set -euo pipefail
. "$(dirname "$0")/service.sh"

BIN=${1:-build/bench/bin/vyrservice}
ROUNDS=${2:-3}
SECONDS_EACH=${3:-5}
CONNECTIONS=64
THREADS=4
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool: apt-get install wrk nginx-light curl (not in install-deps: the nginx package starts a web server on port 80 where systemd runs)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-rest-bench-XXXXXX")
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The service.
mkdir -p "$WORK/tmp" "$WORK/models"
cat > "$WORK/config.json" <<JSON
{"Cache": {"Directory": "$WORK/cache"}, "LocalStoreDir": "$WORK/models",
 "Connection": {"Host": "127.0.0.1", "Port": "0"}, "Api": {"Host": "127.0.0.1", "Port": "0"}}
JSON
start_service
WS=$(curl -s -X POST "http://$REST/v1/sessions/workspaces" | sed 's/.*"uuid":"\([^"]*\)".*/\1/')

# nginx with the same bodies as static files.
mkdir -p "$WORK/www/v1/service" "$WORK/www/v1/sessions/workspaces"
curl -s "http://$REST/v1/service/info" > "$WORK/www/v1/service/info"
curl -s "http://$REST/v1/sessions/workspaces/$WS" > "$WORK/www/v1/sessions/workspaces/$WS"
cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx-body;
  proxy_temp_path $WORK/nginx-proxy;
  fastcgi_temp_path $WORK/nginx-fastcgi;
  uwsgi_temp_path $WORK/nginx-uwsgi;
  scgi_temp_path $WORK/nginx-scgi;
  server { listen 127.0.0.1:0; root $WORK/www; }
}
CONF
# nginx cannot listen on port 0; take a free port the system gives out.
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -i "s/listen 127.0.0.1:0;/listen 127.0.0.1:$NGINX_PORT;/" "$WORK/nginx.conf"
nginx -c "$WORK/nginx.conf" -p "$WORK"
NGINX="127.0.0.1:$NGINX_PORT"
for _ in $(seq 100); do curl -sf "http://$NGINX/v1/service/info" >/dev/null && break; sleep 0.1; done

echo "bodies: service/info $(wc -c < "$WORK/www/v1/service/info") B, workspace $(wc -c < "$WORK/www/v1/sessions/workspaces/$WS") B"

# One wrk run: "<requests per second> <p99 in ms>".
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency "$1" |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p99=v} END {print rps, p99}'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A RPS P99
for path in "/v1/service/info" "/v1/sessions/workspaces/$WS"; do
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "http://$REST$path" >/dev/null   # warm-up
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "http://$NGINX$path" >/dev/null
  for round in $(seq "$ROUNDS"); do
    order="vyr nginx"; [ $((round % 2)) -eq 0 ] && order="nginx vyr"
    for server in $order; do
      host=$REST; [ "$server" = nginx ] && host=$NGINX
      read -r rps p99 < <(measure "http://$host$path")
      echo "round $round $server $path: $rps req/s, p99 $p99 ms"
      RPS[$server$path]+="$rps "
      P99[$server$path]+="$p99 "
    done
  done
done

echo
echo "| request | nginx req/s | vyrservice req/s | ratio | nginx p99 | vyrservice p99 |"
echo "|---|---|---|---|---|---|"
for path in "/v1/service/info" "/v1/sessions/workspaces/$WS"; do
  n=$(echo ${RPS[nginx$path]} | tr ' ' '\n' | median)
  v=$(echo ${RPS[vyr$path]} | tr ' ' '\n' | median)
  np=$(echo ${P99[nginx$path]} | tr ' ' '\n' | median)
  vp=$(echo ${P99[vyr$path]} | tr ' ' '\n' | median)
  label=$path; [[ $path == /v1/sessions/workspaces/* ]] && label="/v1/sessions/workspaces/{uuid}"
  echo "| GET $label | $n | $v | $(awk -v a="$v" -v b="$n" 'BEGIN {printf "%.2f", a/b}') | $np ms | $vp ms |"
done
