# Sourced by the REST benchmarks: starts `vyrservice run` on loopback with ports chosen by the
# system, from the configuration in $WORK/config.json, logging to $WORK/service.log.
# Needs BIN and WORK; sets SERVICE_PID and REST (host:port of the REST listener).
start_service() {
  mkdir -p "$WORK/tmp"
  TMPDIR="$WORK/tmp" "$BIN" run --config="$WORK/config.json" > "$WORK/service.log" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 600); do
    grep -q "Serving open API vyr service at" "$WORK/service.log" && break
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$WORK/service.log" >&2; exit 1; }
    sleep 0.1
  done
  REST=$(grep -o "Serving open API vyr service at http://[^\"]*" "$WORK/service.log" | sed 's/.*http:\/\///')
}
