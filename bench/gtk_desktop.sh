#!/usr/bin/env bash
# The desktop program against the engine's floor (bench/floor), in interleaved
# rounds under one private X server: each start gets a fresh session bus, and
# each round a fresh HOME per program, started twice: cold (empty caches; the
# full bench: idle private memory, 2,000 sequential calls, 1,000 in flight, a
# 10 MiB fetch) and warm (caches kept, start-up only).
# The floor runs three times a round: as it is; with its bridge split over two
# script worlds as the project's is ("floor2w": the page's half hands each call
# to a half in an isolated world, which alone reaches the handler), so that the
# cost of that split shows apart from the project's own; and with the project's
# own two bridge scripts on the floor's native side ("floorjs"), so that what
# the project's scripts cost in the engine shows apart from its native side.
# Prints per figure the medians and the medians of the per-round ratios
# project / floor, project / floor2w, floor2w / floor, floorjs / floor2w (the
# project's scripts) and project / floorjs (the project's native side).
# Usage: bench/gtk_desktop.sh [build-folder] [rounds]
# BENCH_PROJECT=<program> runs a kept copy of an earlier bench program instead
# of the build folder's. BENCH_BEFORE=<program> runs such a copy beside it, as a
# fourth program of every round ("before"), and adds the ratios project / before:
# before and after figures from the same rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-7}
cmake --build "$build" -j 4 --target tavro_bench_program tavro_floor >/dev/null
project=${BENCH_PROJECT:-$build/bench/floor/tavro_bench_program}
floor=$build/bench/floor/tavro_floor
before=${BENCH_BEFORE:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavro-desktop.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.05
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$(head -n1 "$tmp/display")"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1 GTK_A11Y=none
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY SESSION_MANAGER
ls /dev/dri/renderD* >/dev/null 2>&1 || export WEBKIT_DISABLE_DMABUF_RENDERER=1

# start <program> <home> <mode> [worlds]: one start in a fresh session bus.
start() {
  local home=$2
  mkdir -p "$home/data" "$home/cache" "$home/config" "$home/state" "$home/runtime"
  chmod 700 "$home/runtime"
  BENCH_FLOOR_WORLDS=${4:-1} HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/runtime \
    dbus-run-session -- python3 bench/gtk_program_probe.py "$1" "$3" 2>/dev/null | tail -n1 || true
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results=$tmp/results.jsonl
for round in $(seq 1 "$rounds"); do
  contenders=(project floor floor2w floorjs)
  [ -n "$before" ] && contenders+=(before)
  # Each round starts one further along, so that no program always goes first.
  n=${#contenders[@]}
  order=""
  for i in $(seq 0 $((n - 1))); do order+=" ${contenders[$(((round + i) % n))]}"; done
  for who in $order; do
    program=$project worlds=1
    [ "$who" = floor ] && program=$floor
    [ "$who" = floor2w ] && program=$floor worlds=2
    [ "$who" = floorjs ] && program=$floor worlds=project
    [ "$who" = before ] && program=$before
    home=$tmp/home-$who-$round
    cold=$(start "$program" "$home" full "$worlds")
    warm=$(start "$program" "$home" start "$worlds")
    echo "{\"round\":$round,\"who\":\"$who\",\"cold\":$cold,\"warm\":$warm}" | tee -a "$results"
    rm -rf "$home"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def figure(row, name):
    if name == "start_warm_s":
        return row["warm"].get("start_s")
    return row["cold"].get("start_s" if name == "start_cold_s" else name)
names = ["start_cold_s", "start_warm_s", "rt_median_us", "rt_p99_us", "in_flight_ms",
         "ui_cpu_us", "web_cpu_us", "pss_anon_mib", "fetch_ms"]
has_before = any(r["who"] == "before" for r in rows)
whos = ["project", "floor", "floor2w", "floorjs"] + (["before"] if has_before else [])
pairs = [("project", "floor"), ("project", "floor2w"), ("floor2w", "floor"),
         ("floorjs", "floor2w"), ("project", "floorjs")] + \
        ([("project", "before")] if has_before else [])
short = {"project": "p", "floor": "floor", "floor2w": "2w", "floorjs": "js", "before": "before"}
print("%-14s" % "figure" + "".join("%10s" % w for w in whos) +
      "".join("%11s" % (short[a] + "/" + short[b]) for a, b in pairs))
print("%-14s" % "" + "".join("%10s" % "median" for _ in whos) +
      "".join("%11s" % "rounds" for _ in pairs))
def round_ratio(a, b):
    ratios = [a[k] / b[k] for k in a if k in b and b[k] > 0]
    return (statistics.median(ratios) if ratios else float("nan")), len(ratios)
for name in names:
    per = {w: {} for w in whos}
    for r in rows:
        v = figure(r, name)
        if isinstance(v, (int, float)) and r["who"] in per:
            per[r["who"]][r["round"]] = v
    if not all(per[w] for w in whos):
        print("%-14s (no figures)" % name)
        continue
    line = "%-14s" % name + "".join("%10.3f" % statistics.median(per[w].values()) for w in whos)
    n = 0
    for a, b in pairs:
        ratio, n = round_ratio(per[a], per[b])
        line += "%11.3f" % ratio
    print(line + "   (%d rounds)" % n)
# Where each program's UI and web processes spend their CPU during the sequential calls: per
# thread name, the median over the rounds of microseconds a call (threads above one a call).
for side in ("ui", "web"):
    for who in whos:
        threads = {}
        for r in rows:
            if r["who"] != who:
                continue
            for name, us in r["cold"].get(side + "_threads_us", {}).items():
                threads.setdefault(name, []).append(us)
        if threads:
            shown = sorted(((statistics.median(v), k) for k, v in threads.items()), reverse=True)
            print("%s threads, %s: %s" % (side, who, ", ".join("%s %.1f" % (k, m) for m, k in shown)))
PY
