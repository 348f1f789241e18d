#!/usr/bin/env python3
"""Starts the program once (inside run_in_session.sh) and prints, as JSON, the
time from start to the page's first start-up line, and the PSS of the UI, web
and network processes after some idle seconds."""
import json
import os
import subprocess
import sys
import threading
import time

PAGE_STARTED = "[Tavro Native Runtime] Auth cleared \u2014 native heartbeats disabled"


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        parents[int(entry)] = int(rest[1])
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(p for p, pp in parents.items() if pp == pid)
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def main():
    program, idle = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    started = time.monotonic()
    proc = subprocess.Popen([program], stdout=subprocess.PIPE, text=True, encoding="utf-8")
    loaded = threading.Event()
    result = {}

    def read():
        for line in proc.stdout:
            if line.rstrip("\n") == PAGE_STARTED and not loaded.is_set():
                result["page_loaded_s"] = time.monotonic() - started
                loaded.set()

    threading.Thread(target=read, daemon=True).start()
    if not loaded.wait(30):
        proc.kill()
        print(json.dumps({"error": "page did not start"}))
        return 1
    time.sleep(idle)
    per_process = {}
    for pid in descendants(proc.pid):
        per_process[f"{name(pid)}[{pid}]"] = pss_kib(pid)
    result["pss_mib"] = sum(per_process.values()) / 1024
    result["processes"] = {k: round(v / 1024, 1) for k, v in per_process.items()}
    proc.terminate()
    proc.wait(10)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
