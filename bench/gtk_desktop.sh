#!/usr/bin/env bash
# Figures of the real desktop program and of its GTK backend under a private
# Xvfb and session bus:
#   - start to page loaded (the page's first start-up line) and idle PSS of the
#     UI, web and network processes, over several starts of the program;
#   - bridge round trip (median, p99) and 1,000 messages in flight, and asset
#     throughput for a 10 MiB body, through the backend harness.
# Usage: bench/gtk_desktop.sh [build-folder] [starts]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
starts=${2:-5}
session=tests/e2e/run_in_session.sh
program=$build/q7lumenharbour-mekron-tavro-ascendara
harness=$build/tests/e2e/gtk_backend_harness
cmake --build "$build" -j 8 --target q7lumenharbour-mekron-tavro-ascendara gtk_backend_harness >/dev/null

echo "== program: start to page loaded, idle PSS ($starts starts)"
results=()
for _ in $(seq 1 "$starts"); do
  line=$("$session" python3 bench/gtk_program_probe.py "$program" 5 2>/dev/null | tail -n1)
  echo "$line"
  results+=("$line")
done
printf '%s\n' "${results[@]}" | python3 -c '
import json, statistics, sys
rows = [json.loads(l) for l in sys.stdin if l.strip().startswith("{")]
rows = [r for r in rows if "error" not in r]
if rows:
    print("median start to page loaded: %.3f s" % statistics.median(r["page_loaded_s"] for r in rows))
    print("median idle PSS (UI + web + network): %.1f MiB" % statistics.median(r["pss_mib"] for r in rows))
'

for mode in default "WEBKIT_DISABLE_COMPOSITING_MODE=1"; do
  echo "== backend harness ($mode): asset throughput, round trip"
  if [ "$mode" = default ]; then
    "$session" "$harness" throughput 10 9 2>/dev/null | grep -E '^(asset|round|1000)'
  else
    env "$mode" "$session" "$harness" throughput 10 9 2>/dev/null | grep -E '^(asset|round|1000)'
  fi
done
