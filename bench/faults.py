#!/usr/bin/env python3
"""Where a command's page faults fall: counts by mapping and, inside the
program, by ELF section, with the function that was running at each fault.

    bench/faults.py [-v] [-n RUNS] -- COMMAND [ARGS...]

Records `perf record -e page-faults -c 1 -d` over RUNS runs (default 5) and
prints the mean per run. The program is the command's first word; its faults
are split by the section that holds the faulting address (text pages the
loader or the code reads, copy-on-write pages of .data.rel.ro and .data, bss).
-v lists the program's faults one by one (section, address, running function).
"""
import bisect, collections, os, re, shutil, subprocess, sys, tempfile

args = sys.argv[1:]
verbose = "-v" in args[:args.index("--")]
runs = 5
if "-n" in args[:args.index("--")]:
    runs = int(args[args.index("-n") + 1])
cmd = args[args.index("--") + 1:]
prog = os.path.realpath(shutil.which(cmd[0]) or cmd[0])


def sections(path):
    """(file offset, size, name) of each allocated section, and the bss-like ones by address."""
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True, check=True).stdout
    secs = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\S+\s+(\S*A\S*)\s", line)
        if m:
            name, kind, addr, off, size = m.group(1), m.group(2), int(m.group(3), 16), int(m.group(4), 16), int(m.group(5), 16)
            secs.append((addr, size, name))
    return sorted(secs)


secs = sections(prog)
starts = [s[0] for s in secs]


def section_of(vaddr):
    i = bisect.bisect_right(starts, vaddr) - 1
    if i >= 0 and vaddr < secs[i][0] + max(secs[i][1], 1):
        return secs[i][2]
    return "(between sections)"


by_map = collections.Counter()
by_sec = collections.Counter()
detail = []
with tempfile.TemporaryDirectory() as tmp:
    data = os.path.join(tmp, "pf.data")
    for _ in range(runs):
        subprocess.run(["perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d", "-o", data, "--", *cmd],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        out = subprocess.run(["perf", "script", "-i", data, "--show-mmap-events", "-F", "addr,ip,sym,dso"],
                             capture_output=True, text=True).stdout
        maps = []  # (start, end, pgoff, name)
        for line in out.splitlines():
            m = re.search(r"PERF_RECORD_MMAP2? \S+ \[0x([0-9a-f]+)\(0x([0-9a-f]+)\) @ (0x[0-9a-f]+|\d+) .*\]: \S+ (.*)$", line)
            if m:
                start, size, pgoff = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 0)
                maps.append((start, start + size, pgoff, m.group(4).strip()))
                continue
            f = line.split()
            if not f or not re.fullmatch(r"[0-9a-f]+", f[0]):
                continue
            addr = int(f[0], 16)
            where = "anon (bss tail, heap, TLS)"
            mapping = None
            for s, e, pgoff, name in reversed(maps):  # latest mapping wins
                if s <= addr < e:
                    mapping = (s, pgoff, name)
                    break
            if mapping and not mapping[2].startswith("//anon"):
                where = mapping[2]
            elif not mapping:
                where = "(unmapped at record time: stack, heap)"
            fn = " ".join(f[2:]).split(" (")[0]
            if mapping and os.path.realpath(mapping[2]) == prog:
                # File offset of the fault; a PIE's vaddr equals its file offset within one segment's page alignment.
                base = min(s - pg for s, e, pg, n in maps if os.path.realpath(n) == prog)
                sec = section_of(addr - base)
                by_sec[sec] += 1
                detail.append((sec, addr - base, fn))
            elif mapping and mapping[2].startswith("//anon"):
                base = min((s - pg for s, e, pg, n in maps if os.path.realpath(n) == prog), default=0)
                if base and 0 <= addr - base < secs[-1][0] + secs[-1][1]:
                    sec = section_of(addr - base)
                    by_sec[sec] += 1
                    detail.append((sec, addr - base, fn))
                    where = os.path.basename(prog) + " (bss)"
            by_map[where] += 1

total = sum(by_map.values())
print(f"{' '.join(cmd)}: {total / runs:.1f} page faults a run ({runs} runs)")
for name, n in by_map.most_common():
    print(f"  {n / runs:7.1f}  {name}")
print(f"{os.path.basename(prog)} by section:")
for name, n in by_sec.most_common():
    print(f"  {n / runs:7.1f}  {name}")
if verbose:
    seen = set()
    for sec, off, fn in sorted(detail, key=lambda d: d[1]):
        key = (sec, off >> 12)
        if key in seen:
            continue
        seen.add(key)
        print(f"  {sec:20} {off:#10x}  {fn}")
