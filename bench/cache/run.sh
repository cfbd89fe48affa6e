#!/usr/bin/env bash
# Builds the cache benchmark in Release and runs it alternately with Go's encoding/gob on the
# same files (ROUNDS rounds, default 3), then prints the best round of each side as a table for
# docs/benchmarks.md. Alternating rounds spread the load of a shared machine over both sides.
#   bench/cache/run.sh            (BUILD=<dir> for another build directory, ROUNDS=<n>)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${BUILD:-$ROOT/build/bench}")
ROUNDS=${ROUNDS:-3}
if ! command -v go >/dev/null; then
  echo "go is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target cache_bench
export GOCACHE="$BUILD/go/cache" GOPATH="$BUILD/go/path" GOPROXY=off GOFLAGS=
mkdir -p "$BUILD/go"
go build -o "$BUILD/go/gobbench" "$ROOT/bench/cache/go/gobbench/main.go"
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
"$BUILD/bin/cache_bench" --write-data="$DATA" --benchmark_filter=none >/dev/null
results=()
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS" >&2
  "$BUILD/bin/cache_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out_format=json --benchmark_out="$DATA/cpp$round.json" >/dev/null
  # MADV_FREE keeps Go's freed pages mapped, sparing it page faults as our side is spared.
  GODEBUG=madvdontneed=0 "$BUILD/go/gobbench" measure "$DATA" "$DATA/go$round.json"
  results+=("$DATA/cpp$round.json" "$DATA/go$round.json")
done
"$BUILD/go/gobbench" table "${results[@]}"
