#!/usr/bin/env python3
"""Runs one hyperfine comparison as ROUNDS short rounds, so the commands take
turns (A B A B ...) and a change in the machine's load falls on all of them.

    bench/interleave.py ROUNDS OUT.json -- <hyperfine arguments, without --export-json>

Writes OUT.json: {"results": [{"command", "median", "times", "cpu"}...], "load": [...]}
and prints each command's median, its ratio to the first command, the median
CPU time (user + system, children included) of its rounds and the load average
(1 min) seen at the rounds' starts.
"""
import json, os, subprocess, sys, tempfile

rounds, out = int(sys.argv[1]), sys.argv[2]
args = sys.argv[sys.argv.index("--") + 1:]
times, cpu, order, loads = {}, {}, [], []
with tempfile.TemporaryDirectory() as tmp:
    for i in range(rounds):
        loads.append(float(open("/proc/loadavg").read().split()[0]))
        path = os.path.join(tmp, f"r{i}.json")
        subprocess.run(["hyperfine", *args, "--export-json", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for r in json.load(open(path))["results"]:
            if r["command"] not in times:
                order.append(r["command"])
                times[r["command"]] = []
                cpu[r["command"]] = []
            times[r["command"]].extend(r["times"])
            cpu[r["command"]].append(r["user"] + r["system"])  # the mean of this round's runs
median = lambda xs: sorted(xs)[len(xs) // 2]
results = [{"command": c, "median": median(times[c]), "times": times[c], "cpu": median(cpu[c])} for c in order]
json.dump({"results": results, "load": loads}, open(out, "w"))
base = results[0]["median"]
for r in results:
    print(f"  {r['command'][:60]:60} {r['median'] * 1e3:10.2f} ms  {r['median'] / base:5.2f}x  cpu {r['cpu'] * 1e3:9.2f} ms  ({len(r['times'])} runs)")
print(f"  load average (1 min) over the rounds: {min(loads):.1f}-{max(loads):.1f} on {os.cpu_count()} cores")
