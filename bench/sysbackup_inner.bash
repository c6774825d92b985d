#!/usr/bin/env bash
# The inside of bench/sysbackup.sh; the number of runs as argument.
set -euo pipefail
runs=$1
python3 - <<'PY'
import json, os, random
random.seed(7)
for i in range(1000):
    d = f"/etc/zaro/sub{i % 20:02d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/conf{i:04d}.yaml", "w") as f:
        f.write("".join(f"key{j}: {random.getrandbits(64):x}\n" for j in range(random.randint(5, 80))))
refs = "/var/lib/zaro/cas/refs"
os.makedirs(refs, exist_ok=True)
for i in range(10000):
    objects = {f"usr/lib/file{j}": f"{random.getrandbits(256):064x}" for j in range(random.randint(2, 20))}
    with open(f"{refs}/image{i:05d}-{random.getrandbits(48):012x}.json", "w") as f:
        json.dump({"name": f"image{i:05d}", "created_at": "2026-12-15T01:00:00Z", "objects": objects}, f, indent=2)
PY
echo "tree: $(find /etc/zaro /var/lib/zaro/cas/refs -type f | wc -l) files, $(du -sh /etc/zaro /var/lib/zaro/cas/refs | awk '{print $1}' | paste -sd+)"
mkdir -p /var/lib/zaro/backups
bench=$(dirname "$0")
clear_trees='rm -rf /etc/zaro/* /var/lib/zaro/cas/refs'
echo "== backup (commands take turns; medians of $runs rounds of 2)"
"$bench/interleave.py" "$runs" /run/backup.json -- -N --warmup 1 --runs 2 \
  --prepare 'rm -rf /var/lib/zaro/backups/* /run/tar.tar.gz' \
  'tar czf /run/tar.tar.gz /etc/zaro /var/lib/zaro/cas/refs' 'zaro system backup'
archive=$(zaro --no-color system backup | sed -n 's/^  ✓  Backup created: //p')
cp "$archive" /run/b.tar.gz
echo "== restore into emptied trees (commands take turns; medians of $runs rounds of 2)"
"$bench/interleave.py" "$runs" /run/restore.json -- -N --warmup 1 --runs 2 --prepare "bash -c '$clear_trees'" \
  'tar xzf /run/b.tar.gz -C /' 'zaro system restore /run/b.tar.gz'
echo "archive: $(stat -c %s /run/b.tar.gz) bytes"
