#!/usr/bin/env bash
# Two large uploads at once through cacheModel, and the service's peak resident memory.
#   bash bench/rest/upload_concurrent.sh [vyrservice binary] [MB per upload]
# Starts `vyrservice run` (loopback, ports chosen by the system, Api.MaxBodyBytes 280 MiB), makes
# one file of random bytes, and sends it twice at the same moment with curl, as base64
# `fileContent` to incoming:// under two names. The kernel's high-water mark (VmHWM) is reset
# just before and read after both answers; the figure is the peak minus the resident memory
# before, against the size of one body.
set -euo pipefail
. "$(dirname "$0")/service.sh"

BIN=${1:-build/bench/bin/vyrservice}
MB=${2:-200}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-upload2-bench-XXXXXX")
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  [ -n "${KEEP_LOG:-}" ] && tail -5 "$WORK/service.log"; rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/tmp" "$WORK/models"
cat > "$WORK/config.json" <<JSON
{"Cache": {"Directory": "$WORK/cache"}, "LocalStoreDir": "$WORK/models",
 "Connection": {"Host": "127.0.0.1", "Port": "0"},
 "Api": {"Host": "127.0.0.1", "Port": "0", "MaxBodyBytes": 293601280}}
JSON
start_service

head -c "$((MB * 1000 * 1000))" /dev/urandom > "$WORK/file.bin"
for i in 1 2; do
  { printf '{"url": "incoming://upload-%s.bin", "fileContent": "' "$i"; base64 -w0 "$WORK/file.bin"; printf '"}'; } \
    > "$WORK/body-$i.json"
done
BODY=$(stat -c %s "$WORK/body-1.json")
kib() { awk -v k="$1" '/^'"$1"':/ {print $2}' "/proc/$SERVICE_PID/status"; }
echo "two uploads of $MB MB ($BODY bytes of body each)"

before=$(kib VmRSS)
echo 5 > "/proc/$SERVICE_PID/clear_refs"  # VmHWM from here
start=$(date +%s.%N)
CLIENTS=()
for i in 1 2; do
  curl -s -o "$WORK/answer-$i" -w '%{http_code}\n' -X POST "http://$REST/v1/cache/models/" \
    -H 'Content-Type: application/json' --data-binary @"$WORK/body-$i.json" > "$WORK/status-$i" &
  CLIENTS+=($!)
done
wait "${CLIENTS[@]}" || true
end=$(date +%s.%N)
peak=$(kib VmHWM)
for i in 1 2; do echo "upload $i: status $(cat "$WORK/status-$i"), answer $(cat "$WORK/answer-$i")"; done
awk -v b="$before" -v p="$peak" -v s="$BODY" -v t="$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" 'BEGIN {
  printf "resident before %.1f MiB, peak %.1f MiB (+%.1f MiB = %.3fx one body), both in %.1f s\n",
    b/1024, p/1024, (p-b)/1024, (p-b)*1024/s, t }'
