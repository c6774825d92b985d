# Sourced by the benchmarks: the store bench's trees.
make_tree() { # DIR small|many|big
  local d=$1 i
  rm -rf "$d"; mkdir -p "$d"
  if [[ $2 == many ]]; then
    # 50,000 files in 500 directories, 21 KB on average (1 GiB), 5% repeated.
    python3 - "$d" <<'PY'
import os, random, sys
random.seed(2)
root = sys.argv[1]
blobs = []
for i in range(50000):
    sub = os.path.join(root, f"d{i % 500:03d}")
    os.makedirs(sub, exist_ok=True)
    if blobs and i % 20 == 0:
        data = random.choice(blobs)
    else:
        data = os.urandom(random.randint(1, 43000))
        if len(blobs) < 50: blobs.append(data)
    open(os.path.join(sub, f"f{i:05d}"), "wb").write(data)
PY
  elif [[ $2 == small ]]; then
    # 10,000 files in 100 directories, 30 KB on average (300 MB), 5% repeated.
    python3 - "$d" <<'PY'
import os, random, sys
random.seed(1)
root = sys.argv[1]
blobs = []
for i in range(10000):
    sub = os.path.join(root, f"d{i % 100:03d}")
    os.makedirs(sub, exist_ok=True)
    if blobs and i % 20 == 0:
        data = random.choice(blobs)
    else:
        data = os.urandom(random.randint(1, 60000))
        if len(blobs) < 50: blobs.append(data)
    open(os.path.join(sub, f"f{i:05d}"), "wb").write(data)
PY
  else
    for i in 1 2 3; do head -c 1G /dev/urandom >"$d/big$i"; done
  fi
}
