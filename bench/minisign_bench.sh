#!/usr/bin/env bash
# Runs bench_minisign with repetitions and prints the medians of the updater's check of a
# 50 MB package and of `minisign -V` on the same file, and their throughput ratio
# (updater / minisign; aim: at least 1.0).
# usage: bench/minisign_bench.sh [build-dir] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
reps=${2:-10}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_minisign" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for name, b in runs.items():
    print(f'{name:32s} {b["real_time"]:8.1f} {b["time_unit"]}  {b["bytes_per_second"] / 1e6:8.1f} MB/s')
ours = runs["BM_UpdaterVerify/real_time"]["bytes_per_second"]
tool = runs["BM_MinisignTool/real_time"]["bytes_per_second"]
print(f"updater/minisign throughput ratio: {ours / tool:.3f}")
PY
