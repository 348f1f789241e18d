#!/usr/bin/env bash
# Times the asset packer on the synthetic 251-file bundle (bench/make_bundle.py).
# usage: bench/pack_bundle.sh [build-dir] [runs]; prints each run and the median.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
runs=${2:-5}
tool=$build/manifest/build/tavro_pack_assets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_bundle.py" "$work/bundle"
times=()
for i in $(seq "$runs"); do
  start=$(date +%s.%N)
  "$tool" "$work/bundle" "$work/out" bundle
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  times+=("$t")
  printf 'run %d: %.2f s\n' "$i" "$t"
done
printf 'packed: %s bytes\n' "$(stat -c %s "$work/out/bundle.bin")"
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "median: %.2f s over %d runs\n", a[int((NR+1)/2)], NR}'
