# Inside the sandbox: see bench/gitops.sh.
set -euo pipefail
files=$1
shift
runs=${GITOPS_BENCH_RUNS:-7}
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@x GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@x
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for commits in "$@"; do
  rm -rf /srv/b /var/lib/zaro/gitops/b
  mkdir -p /srv/b/w
  git -C /srv/b/w init -q -b main
  python3 - "$files" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = f"/srv/b/w/d{i % 100:02d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.txt", "w") as f:
        f.write(f"file {i}\n" * 20)
PY
  git -C /srv/b/w add -A && git -C /srv/b/w commit -qm c1
  for i in $(seq 2 "$commits"); do
    echo "$i" >>/srv/b/w/d00/f0.txt
    git -C /srv/b/w commit -qam "c$i"
  done
  git clone -q --bare /srv/b/w /srv/b/bare.git
  git clone -q --depth 1 --branch main file:///srv/b/bare.git /srv/b/plain
  mkdir -p /etc/zaro/gitops && echo '[]' >/etc/zaro/gitops/pipelines.json
  zaro gitops create --name b --repo file:///srv/b/bare.git --provider github --workload none --secret x >/dev/null
  zaro gitops sync b >/dev/null 2>&1 || true
  [ -d /var/lib/zaro/gitops/b/repo/.git ]
  : >/srv/b/sync && : >/srv/b/fetch
  for r in $(seq 1 "$runs"); do
    t=$(date +%s%N); zaro gitops sync b >/dev/null 2>&1 || true; ms "$t" >>/srv/b/sync
    t=$(date +%s%N); git -C /srv/b/plain fetch -q origin main; ms "$t" >>/srv/b/fetch
  done
  s=$(median </srv/b/sync) f=$(median </srv/b/fetch)
  echo "files=$files commits=$commits: gitops sync ${s} ms, git fetch ${f} ms, ratio $(awk -v a="$s" -v b="$f" 'BEGIN {printf "%.2f", a / b}') (medians of $runs)"
done
echo "machine load (end): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
