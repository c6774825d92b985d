# Inside the sandbox: see bench/gitops.sh.
set -euo pipefail
if [ "${1:-}" = push ]; then
  peer=${2:?the program to compare with}
  rounds=${GITOPS_BENCH_RUNS:-5}
  mkdir -p /etc/zaro/gitops && echo '[]' >/etc/zaro/gitops/pipelines.json
  zaro gitops create --name b --repo https://git.invalid/org/t --provider github --workload none --secret key >/dev/null
  python3 - <<'PY'
import hashlib, hmac, json
body = json.dumps({"ref": "refs/heads/dev", "after": "c" * 40, "repository": {"full_name": "org/t"},
                   "head_commit": {"message": "m" * 100000, "author": {"name": "A"}}})
sig = "sha256=" + hmac.new(b"key", body.encode(), hashlib.sha256).hexdigest()
with open("/run/push.lua", "w") as f:
    f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["X-Hub-Signature-256"] = "%s"\n'
            'wrk.headers["Content-Type"] = "application/json"\n' % (json.dumps(body), sig))
PY
  # The receiver's own processor time so far (user and system), in clock ticks.
  cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  # run PROGRAM CONNECTIONS: "requests/s p50_us p99_us cpu_us_per_request" of
  # one wrk run against it. The processor time per request is the figure the
  # load of a shared machine moves least.
  run() {
    "$1" gitops serve --port 9099 >/dev/null 2>&1 &
    local pid=$! before
    for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:9099/healthz && break; sleep 0.05; done
    before=$(cpu "$pid")
    wrk -t1 -c"$2" -d4s --latency -s /run/push.lua http://127.0.0.1:9099/hooks/github >/run/wrk.out
    echo "cpu $(( $(cpu "$pid") - before ))" >>/run/wrk.out
    kill "$pid"; wait "$pid" 2>/dev/null || true
    grep -q '^ *Non-2xx' /run/wrk.out && { cat /run/wrk.out >&2; exit 1; }
    awk -v hz="$(getconf CLK_TCK)" '/Requests\/sec/ { r = $2 } / 50% / { p50 = $2 } / 99% / { p99 = $2 }
         / requests in / { n = $1 } /^cpu / { t = $2 }
         function us(t) { if (t ~ /us$/) return t + 0; if (t ~ /ms$/) return t * 1000; return t * 1000000 }
         END { printf "%.0f %.0f %.0f %.0f\n", r, us(p50), us(p99), t * 1000000 / hz / n }' /run/wrk.out
  }
  median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  for c in 1 8; do
    : >/run/new && : >/run/old
    for r in $(seq "$rounds"); do
      run "$peer" "$c" >>/run/old
      run zaro "$c" >>/run/new
    done
    col() { awk -v k="$1" '{print $k}' "$2" | median; }
    echo "signed 100 KB push, wrk -c$c, medians of $rounds rounds: this program $(col 1 /run/new) req/s (p50 $(col 2 /run/new) us, p99 $(col 3 /run/new) us, $(col 4 /run/new) us of processor a request); peer $(col 1 /run/old) req/s (p50 $(col 2 /run/old) us, p99 $(col 3 /run/old) us, $(col 4 /run/old) us); rate ratio $(awk -v a="$(col 1 /run/new)" -v b="$(col 1 /run/old)" 'BEGIN {printf "%.2f", a / b}')"
  done
  echo "machine load (end): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  exit 0
fi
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
  # The update after the clone vouches for the tree once its files are older
  # than the time granularity (2 s); from then on a sync of an unchanged
  # repository is what is timed.
  sleep 2.1
  zaro gitops sync b >/dev/null 2>&1 || true
  [ -s /var/lib/zaro/gitops/b/.sync.stamp ]
  : >/srv/b/sync && : >/srv/b/fetch && : >/srv/b/restart
  for r in $(seq 1 "$runs"); do
    t=$(date +%s%N); zaro gitops sync b >/dev/null 2>&1 || true; ms "$t" >>/srv/b/sync
    t=$(date +%s%N); git -C /srv/b/plain fetch -q origin main; ms "$t" >>/srv/b/fetch
    t=$(date +%s%N); zaro workload restart none >/dev/null 2>&1 || true; ms "$t" >>/srv/b/restart
  done
  s=$(median </srv/b/sync) f=$(median </srv/b/fetch) w=$(median </srv/b/restart)
  echo "files=$files commits=$commits: gitops sync ${s} ms, git fetch ${f} ms, ratio $(awk -v a="$s" -v b="$f" 'BEGIN {printf "%.2f", a / b}') (medians of $runs); the sync's child \`workload restart\` alone ${w} ms"
done
echo "machine load (end): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
