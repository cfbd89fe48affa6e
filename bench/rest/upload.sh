#!/usr/bin/env bash
# Peak resident memory of the service while it takes an upload through cacheModel.
#   bash bench/rest/upload.sh [vyrservice binary] [file] [rounds]
# Starts `vyrservice run` (loopback, ports chosen by the system, the import plugin of the same
# build), then per round uploads the file as base64 `fileContent` to incoming:// with curl.
# A sampler reads the service's VmRSS from /proc every 2 ms while the request is in flight;
# the kernel's own high-water mark (VmHWM) is reported too. The figure is the peak minus the
# resident memory just before the upload, against the file's size.
set -euo pipefail
. "$(dirname "$0")/service.sh"

BIN=${1:-build/bench/bin/vyrservice}
FILE=${2:-$(ls -S "$(dirname "$0")"/../../../shared/samples/*/* 2>/dev/null | head -1)}
ROUNDS=${3:-3}
LIB=$(cd "$(dirname "$BIN")/../lib" && pwd)/libvyrimport.so
[ -f "$FILE" ] || { echo "no file: $FILE" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-upload-bench-XXXXXX")
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/tmp" "$WORK/models"
EXT=${FILE##*.}
cat > "$WORK/config.json" <<JSON
{"Cache": {"Directory": "$WORK/cache"}, "LocalStoreDir": "$WORK/models",
 "Connection": {"Host": "127.0.0.1", "Port": "0"}, "Api": {"Host": "127.0.0.1", "Port": "0"},
 "Plugins": [{"LibPath": "$LIB", "Attrs": [{"Key": "progress_pause_ms", "Value": "0"}],
              "Extensions": ["$EXT"]}]}
JSON
start_service

# The request body, written once: {"url": "incoming://upload-N.ext", "fileContent": "<base64>"}.
base64 -w0 "$FILE" > "$WORK/content.b64"
SIZE=$(stat -c %s "$FILE")
BODY=$(stat -c %s "$WORK/content.b64")
kib() { awk -v k="$1" '/^'"$1"':/ {print $2}' "/proc/$SERVICE_PID/status"; }
echo "file: $(basename "$FILE"), $SIZE bytes; base64 $BODY bytes"

for round in $(seq "$ROUNDS"); do
  { printf '{"url": "incoming://upload-%s.%s", "fileContent": "' "$round" "$EXT"; cat "$WORK/content.b64"; printf '"}'; } \
    > "$WORK/body.json"
  before=$(kib VmRSS)
  : > "$WORK/samples"
  ( while kill -0 "$SERVICE_PID" 2>/dev/null && [ ! -f "$WORK/stop" ]; do kib VmRSS >> "$WORK/samples"; sleep 0.002; done ) &
  SAMPLER=$!
  status=$(curl -s -o "$WORK/answer" -w '%{http_code}' -X POST "http://$REST/v1/cache/models/" \
    -H 'Content-Type: application/json' --data-binary @"$WORK/body.json")
  touch "$WORK/stop"; wait "$SAMPLER"; rm -f "$WORK/stop"
  peak=$(sort -n "$WORK/samples" | tail -1)
  hwm=$(kib VmHWM)
  # The build runs in an import process; wait for it, so rounds do not overlap.
  for _ in $(seq 600); do
    curl -s "http://$REST/v1/cache/models/?store=incoming&path=upload-$round.$EXT" | grep -q '"processing"' || break
    sleep 0.1
  done
  awk -v r="$round" -v s="$status" -v b="$before" -v p="$peak" -v h="$hwm" -v f="$SIZE" 'BEGIN {
    printf "round %d: status %s, resident before %.1f MiB, peak %.1f MiB (+%.1f MiB = %.2fx the file), VmHWM %.1f MiB\n",
      r, s, b/1024, p/1024, (p-b)/1024, (p-b)*1024/f, h/1024 }'
done
