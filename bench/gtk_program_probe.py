#!/usr/bin/env python3
"""Starts one benchmark program (the probed project or the floor) and prints
its figures as one JSON line. The programs print their own events with
CLOCK_MONOTONIC timestamps; start-up is measured from just before the process
is created to the page's first message as the program saw it.
Usage: gtk_program_probe.py <program> full|start"""
import json
import subprocess
import sys
import threading
import time


def main():
    program, mode = sys.argv[1], sys.argv[2]
    events, done = {}, threading.Event()
    started = time.monotonic()
    proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, encoding="utf-8", errors="replace")

    def read():
        for line in proc.stdout:
            line = line.strip()
            if not line.startswith('{"event"'):
                continue
            event = json.loads(line)
            events[event["event"]] = event
            if event["event"] == ("loaded" if mode == "start" else "done"):
                done.set()
        done.set()

    threading.Thread(target=read, daemon=True).start()
    finished = done.wait(120)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    if not finished or "loaded" not in events:
        print(json.dumps({"error": "no page start", "events": events}))
        return 1
    out = {"start_s": events["loaded"]["t"] - started}
    if mode == "full":
        if "done" not in events:
            print(json.dumps({"error": "bench did not finish", "events": events}))
            return 1
        seq = events["sequential"]
        out.update(rt_median_us=seq["rt_median_us"], rt_p99_us=seq["rt_p99_us"],
                   ui_cpu_us=seq["ui_cpu_us"], web_cpu_us=seq["web_cpu_us"],
                   calls=seq["calls"], ui_threads_us=seq.get("ui_threads_us", {}),
                   web_threads_us=seq.get("web_threads_us", {}),
                   in_flight_ms=events["in_flight"]["ms"],
                   pss_anon_mib=events["memory"]["pss_anon_mib"],
                   fetch_ms=events["fetch"]["ms"] if events["fetch"]["ok"] else None,
                   memory_kib=events["memory"]["kib"])
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
