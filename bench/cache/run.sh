#!/usr/bin/env bash
# Builds the cache benchmark in Release, runs it, runs Go's encoding/gob on the same files in
# the same run, and prints the comparison table for docs/benchmarks.md.
#   bench/cache/run.sh            (BUILD=<dir> to use another build directory)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
if ! command -v go >/dev/null; then
  echo "go is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target cache_bench
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
"$BUILD/bin/cache_bench" --write-data="$DATA" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out_format=json --benchmark_out="$DATA/cpp.json"
mkdir -p "$BUILD/go"
GOCACHE="$BUILD/go/cache" GOPATH="$BUILD/go/path" GOPROXY=off GOFLAGS= \
  go run "$ROOT/bench/cache/go/gobbench/main.go" "$DATA" "$DATA/cpp.json"
