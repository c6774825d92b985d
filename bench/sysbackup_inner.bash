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
clear_trees='rm -rf /etc/zaro/* /var/lib/zaro/cas/refs'
hyperfine -N --warmup 2 --runs "$runs" --export-json /run/backup.json \
  --prepare 'rm -rf /var/lib/zaro/backups/* /run/tar.tar.gz' \
  'tar czf /run/tar.tar.gz /etc/zaro /var/lib/zaro/cas/refs' 'zaro system backup' >/dev/null
archive=$(zaro --no-color system backup | sed -n 's/^  ✓  Backup created: //p')
cp "$archive" /run/b.tar.gz
hyperfine -N --warmup 2 --runs "$runs" --export-json /run/restore.json --prepare "bash -c '$clear_trees'" \
  'tar xzf /run/b.tar.gz -C /' 'zaro system restore /run/b.tar.gz' >/dev/null
report() {
  jq -r '.results as $r | $r[] | [.command, .median, (.median / $r[0].median)] | @tsv' "$1" |
    while IFS=$'\t' read -r cmd median ratio; do printf '  %-60s %8.3f s  %5.2fx\n' "$cmd" "$median" "$ratio"; done
}
echo "== backup (median of $runs)"; report /run/backup.json
echo "== restore into emptied trees (median of $runs)"; report /run/restore.json
echo "archive: $(stat -c %s /run/b.tar.gz) bytes"
