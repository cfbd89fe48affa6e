#!/bin/sh
# Runs the interleaved kernel benchmark (Release build from `make bench`) and prints the
# libvyr / OCCT-alone ratio of median times with both triangle counts.
set -e
BIN=${1:-build/bench/bin/kernel_bench}
OUT=$(mktemp)
"$BIN" --benchmark_filter=Interleaved --benchmark_format=json > "$OUT"
python3 - "$OUT" <<'PY'
import json, sys
r = next(b for b in json.load(open(sys.argv[1]))["benchmarks"] if b["name"].startswith("BM_Interleaved"))
print(f'sag {r["sag_mm"]:.4f} mm, {r["iterations"]} rounds')
print(f'OCCT alone: {r["occt_ms"]:.0f} ms median, {int(r["occt_triangles"])} triangles')
print(f'libvyr:     {r["vyr_ms"]:.0f} ms median, {int(r["vyr_triangles"])} triangles')
print(f'ratio libvyr / OCCT alone: {r["ratio"]:.3f}')
PY
rm -f "$OUT"
