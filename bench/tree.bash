# Sourced by the benchmarks: the store bench's trees.
make_tree() { # DIR small|many|big
  local d=$1 i
  rm -rf "$d"; mkdir -p "$d"
  if [[ $2 == small || $2 == many ]]; then
    # small: 10,000 files in 100 directories, 30 KB on average (300 MB);
    # many: 50,000 files in 500 directories, 21 KB on average (1 GiB).
    # 5% of the files repeat another's content.
    local shape=(10000 100 60000 1)
    [[ $2 == many ]] && shape=(50000 500 43000 2)
    python3 - "$d" "${shape[@]}" <<'PY'
import os, random, sys
root = sys.argv[1]
count, dirs, largest, seed = map(int, sys.argv[2:])
random.seed(seed)
blobs = []
for i in range(count):
    sub = os.path.join(root, f"d{i % dirs:03d}")
    os.makedirs(sub, exist_ok=True)
    if blobs and i % 20 == 0:
        data = random.choice(blobs)
    else:
        data = os.urandom(random.randint(1, largest))
        if len(blobs) < 50: blobs.append(data)
    open(os.path.join(sub, f"f{i:05d}"), "wb").write(data)
PY
  else
    for i in 1 2 3; do head -c 1G /dev/urandom >"$d/big$i"; done
  fi
}
