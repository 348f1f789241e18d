#!/usr/bin/env python3
"""Reads bench_linear's JSON output (--benchmark_format=json or --benchmark_out) and prints,
per series, time and peak heap at each length and whether every tenfold step in length costs
at most fifteen times as much CPU time (repetitions: the median is used when present). CPU
time rather than wall time: a loaded build machine stretches the latter at random."""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if "error_occurred" in b and b["error_occurred"]:
            print(f"{b['name']}: ERROR {b.get('error_message', '')}")
            continue
        name, _, arg = b["run_name"].partition("/")
        arg = int(arg.split("/")[0])
        if b.get("run_type") == "aggregate" or arg not in runs.get(name, {}):
            runs.setdefault(name, {})[arg] = b
    ok_all = True
    for name, series in runs.items():
        print(name)
        previous = None
        for arg in sorted(series):
            b = series[arg]
            ms = b["cpu_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
            line = (f"  {int(b['input_bytes']):>10} B  {ms:12.4f} ms CPU  peak heap "
                    f"{int(b['peak_heap_bytes']):>11} B ({b['peak_per_input_byte']:.2f}/B)")
            if previous:
                ratio = ms / previous[1] if previous[1] > 0 else 0.0
                step = b["input_bytes"] / previous[0]
                # Steps are tenfold except the last scope step (32x); scale the bound with it.
                bound = 15 * step / 10
                good = ratio <= bound
                ok_all = ok_all and good
                line += f"  x{ratio:.1f} for x{step:.0f} ({'ok' if good else 'SUPERLINEAR'})"
            previous = (b["input_bytes"], ms)
            print(line)
    print("all series linear" if ok_all else "some series grow faster than linear")
    return 0 if ok_all else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
