#!/usr/bin/env bash
# Runs bench_asset_index with repetitions and prints the medians, and the ratio of
# get() to a plain BrotliDecoderDecompress of the same stream (aim: at least 0.95).
# usage: bench/asset_bench.sh [build-dir] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
reps=${2:-15}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_asset_index" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for name, b in runs.items():
    extra = f'  {b["bytes_per_second"] / 1e9:.2f} GB/s' if "bytes_per_second" in b else ""
    print(f'{name:36s} {b["real_time"]:10.1f} {b["time_unit"]}{extra}')
for what in ("Image", "Script"):
    get = runs[f"BM_Get{what}/real_time"]["real_time"]
    plain = runs[f"BM_PlainDecode{what}/real_time"]["real_time"]
    print(f"get/plain throughput ratio, {what.lower()}: {plain / get:.3f}")
PY
