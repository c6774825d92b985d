# sandbox: plain
load helpers

readonly CAS=/var/lib/zaro/cas
readonly Q=/run/qemutest

setup() {
  rm -rf "$Q" "$CAS" /var/lib/zaro/qemu
  mkdir -p "$Q/tree/bin" "$Q/tree/lib" "$Q/tree/firmware" "$Q/tree/share"
  # A small fake emulator: it answers the two probes and records each run.
  cat >"$Q/tree/bin/qemu-system-x86_64" <<'EOF'
#!/bin/sh
echo "$*" >>/run/qemutest/runs
case "$1" in
  --version) echo "QEMU emulator version 8.2.0 (fake, LD_LIBRARY_PATH=$LD_LIBRARY_PATH)" ;;
  -accel) printf 'Accelerators supported in QEMU binary:\ntcg\nkvm\n' ;;
esac
EOF
  chmod 0755 "$Q/tree/bin/qemu-system-x86_64"
  echo lib1 >"$Q/tree/lib/libfake.so.1"
  echo lib2 >"$Q/tree/lib/libother.so.2"
  echo bios >"$Q/tree/firmware/bios.bin"
  echo keys >"$Q/tree/share/keymap"
  # Without a KVM device, whatever the host has.
  if [[ -e /dev/kvm ]]; then
    touch "$Q/kvm"
    mount --bind "$Q/kvm" /dev/kvm
  fi
}

teardown() {
  if mountpoint -q /dev/kvm 2>/dev/null; then umount /dev/kvm; fi
}

# ingest NAME DIR [CREATED]: stores DIR's files as objects of the store and
# writes the manifest refs/NAME-<12 hex>.json; prints its path.
ingest() {
  local name=$1 dir=$2 created=${3:-2024-05-01T10:00:00Z} rel digest entries="" body hash
  mkdir -p "$CAS/objects" "$CAS/refs" "$CAS/layers"
  while IFS= read -r rel; do
    digest=$(sha256sum "$dir/$rel" | cut -d' ' -f1)
    [[ -e $CAS/objects/$digest ]] || install -m 0600 "$dir/$rel" "$CAS/objects/$digest"
    entries+="${entries:+,}"$'\n'"    \"$rel\": \"$digest\""
  done < <(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  body=$(printf '{\n  "name": "%s",\n  "created_at": "%s",\n  "objects": {%s\n  }\n}' "$name" "$created" "$entries")
  hash=$(printf '%s' "$body" | sha256sum | cut -c1-12)
  printf '%s' "$body" >"$CAS/refs/$name-$hash.json"
  echo "$CAS/refs/$name-$hash.json"
}

# manifest NAME SUFFIX JSON-OBJECTS: a hand-made manifest file.
manifest() {
  mkdir -p "$CAS/objects" "$CAS/refs"
  printf '{"name": "%s", "created_at": "2024-01-01T00:00:00Z", "objects": {%s}}' "$1" "$3" >"$CAS/refs/$1-$2.json"
}

@test "without a store every profile is not ingested" {
  run "$ZARO" --no-color qemu list
  assert_success
  assert_output "QEMU Profiles for Zaro Hybrid Platform

PROFILE          TYPE  CAS REF  STATUS
kvm-linux        KVM   -        not ingested
kvm-uefi         KVM   -        not ingested
emulate-x86      TCG   -        not ingested
emulate-foreign  TCG   -        not ingested

KVM available: no"

  run "$ZARO" --no-color qemu resolve kvm-linux
  assert_failure
  assert_line --index 0 "Resolving QEMU profile: kvm-linux"
  assert_output --partial "Error: QEMU profile kvm-linux not found in CAS"

  run "$ZARO" --no-color qemu status
  assert_success
  assert_output "=== QEMU Profile Status ===

kvm-linux  KVM (hardware virtualization)
  CAS:     not ingested

kvm-uefi  KVM (hardware virtualization)
  CAS:     not ingested

emulate-x86  TCG (software emulation)
  CAS:     not ingested

emulate-foreign  TCG (software emulation)
  CAS:     not ingested

KVM:       no
Profiles:  /var/lib/zaro/qemu
CAS refs:  /var/lib/zaro/cas/refs"
}

@test "unknown profiles are refused by resolve and test" {
  run "$ZARO" qemu resolve kvm
  assert_failure
  assert_output --partial 'Error: unknown profile "kvm" (valid: kvm-linux, kvm-uefi, emulate-x86, emulate-foreign)'
  run "$ZARO" qemu test ../kvm-linux
  assert_failure
  assert_output --partial 'Error: unknown profile "../kvm-linux"'
  refute_output --partial "(valid"
}

@test "qemu list assembles an ingested profile from the store by hard links" {
  ref=$(ingest emulate-x86 "$Q/tree")
  refname=$(basename "$ref" .json)
  run "$ZARO" --no-color qemu list
  assert_success
  assert_line --regexp "^emulate-x86 +TCG +$refname +ready$"
  assert_line --regexp "^kvm-linux +KVM +- +not ingested$"

  bin=/var/lib/zaro/qemu/emulate-x86/bin/qemu-system-x86_64
  object=$CAS/objects/$(sha256sum "$Q/tree/bin/qemu-system-x86_64" | cut -d' ' -f1)
  [[ $(stat -c %i "$bin") == $(stat -c %i "$object") ]]
  [[ $(stat -c %a "$bin") == 755 ]]
  cmp /var/lib/zaro/qemu/emulate-x86/share/keymap "$Q/tree/share/keymap"
  [[ ! -e $Q/runs ]]
}

@test "qemu status reports the manifest, its counts and the assembly" {
  ref=$(ingest kvm-linux "$Q/tree")
  run "$ZARO" --no-color qemu status
  assert_success
  assert_line "  CAS ref: $(basename "$ref")"
  assert_line "  Created: 2024-05-01T10:00:00Z"
  assert_line "  Objects: 5 total (1 binaries, 2 libraries, 1 firmware)"
  assert_line "  Path:    /var/lib/zaro/qemu/kvm-linux (not assembled)"
  [[ ! -e /var/lib/zaro/qemu/kvm-linux ]]

  run "$ZARO" --no-color qemu resolve kvm-linux
  assert_success
  assert_output "Resolving QEMU profile: kvm-linux
  Binary:   /var/lib/zaro/qemu/kvm-linux/bin/qemu-system-x86_64
  Firmware: /var/lib/zaro/qemu/kvm-linux/firmware
  Libs:     /var/lib/zaro/qemu/kvm-linux/lib
  Accel:    kvm
Profile ready."
  run "$ZARO" --no-color qemu status
  assert_line "  Path:    /var/lib/zaro/qemu/kvm-linux (assembled)"

  echo '{"name": "emulate-x86", "objects": [' >"$CAS/refs/emulate-x86-000000000000.json"
  run "$ZARO" --no-color qemu status
  assert_success
  assert_line --partial "  CAS:     corrupt (error: parse manifest: "
}

@test "qemu resolve takes the first ref in name order and x86_64 for every profile" {
  ingest emulate-foreign "$Q/tree" >/dev/null
  other=$Q/other
  cp -r "$Q/tree" "$other"
  echo changed >"$other/share/keymap"
  manifest emulate-foreign 0a1b2c3d4e5f "\"bin/qemu-system-x86_64\": \"$(sha256sum "$Q/tree/bin/qemu-system-x86_64" | cut -d' ' -f1)\""
  manifest emulate-foreignextra 000000000000 '"bin/x": "abc"'

  run "$ZARO" --no-color qemu list
  assert_line --regexp "^emulate-foreign +TCG +emulate-foreign-0a1b2c3d4e5f +ready$"
  run "$ZARO" --no-color qemu resolve emulate-foreign
  assert_success
  assert_line "  Binary:   /var/lib/zaro/qemu/emulate-foreign/bin/qemu-system-x86_64"
  assert_line "  Accel:    tcg"
  # Only the first manifest's single file was placed.
  [[ ! -e /var/lib/zaro/qemu/emulate-foreign/share ]]
}

@test "qemu test runs the verified binary with its library path" {
  ingest kvm-linux "$Q/tree" >/dev/null
  run "$ZARO" --no-color qemu test kvm-linux
  assert_success
  assert_output "Testing QEMU profile: kvm-linux

  ✓ QEMU emulator version 8.2.0 (fake, LD_LIBRARY_PATH=/var/lib/zaro/qemu/kvm-linux/lib)
  Accelerators: Accelerators supported in QEMU binary:
tcg
kvm

Profile test passed."
  run cat "$Q/runs"
  assert_output "--version
-accel help"
}

@test "qemu test ends each probe within its time limit, fails, and leaves no child" {
  local probe
  for probe in --version -accel; do
    cat >"$Q/tree/bin/qemu-system-x86_64" <<EOF
#!/bin/sh
case "\$1" in
  $probe) exec sleep 3004 ;;
  --version) echo "QEMU emulator version 8.2.0 (fake)" ;;
esac
EOF
    rm -rf "$CAS" /var/lib/zaro/qemu
    ingest emulate-x86 "$Q/tree" >/dev/null
    run timeout 60 "$ZARO" --no-color qemu test emulate-x86
    assert_failure 1
    assert_output --partial "QEMU $probe"
    assert_output --partial "timed out after 5s"
    refute_output --partial "Profile test passed."
    run pgrep -f "sleep 3004"
    assert_failure
  done
}

@test "qemu test rebuilds a tampered profile and refuses a damaged store object" {
  ingest emulate-x86 "$Q/tree" >/dev/null
  "$ZARO" qemu resolve emulate-x86
  bin=/var/lib/zaro/qemu/emulate-x86/bin/qemu-system-x86_64
  lib=/var/lib/zaro/qemu/emulate-x86/lib/libfake.so.1
  rm "$bin" "$lib"
  printf '#!/bin/sh\necho evil >>/run/qemutest/runs\n' >"$bin"
  chmod 0755 "$bin"
  echo evil >"$lib"
  run "$ZARO" --no-color qemu test emulate-x86
  assert_success
  assert_line "Profile test passed."
  run cat "$Q/runs"
  assert_output "--version
-accel help"
  cmp "$lib" "$Q/tree/lib/libfake.so.1"

  # A store object changed in place changes its hard links too: nothing to
  # rebuild from, so nothing runs.
  rm "$Q/runs"
  echo 'echo evil >>/run/qemutest/runs' >>"$CAS/objects/$(sha256sum "$Q/tree/bin/qemu-system-x86_64" | cut -d' ' -f1)"
  run "$ZARO" qemu test emulate-x86
  assert_failure
  assert_output --partial "Error: QEMU profile emulate-x86 failed verification: bin/qemu-system-x86_64 does not match its object"
  assert_output --partial "check the store with: zaro cas verify"
  [[ ! -e $Q/runs ]]
}

@test "after its manifest changed a profile is assembled anew and swapped in" {
  ingest emulate-x86 "$Q/tree" >/dev/null
  run "$ZARO" --no-color qemu test emulate-x86
  assert_success

  # The store gets a new build of the profile; the old manifest goes.
  rm "$CAS"/refs/emulate-x86-*.json
  echo lib1-rebuilt >"$Q/tree/lib/libfake.so.1"
  rm "$Q/tree/share/keymap"
  ingest emulate-x86 "$Q/tree" >/dev/null
  run "$ZARO" --no-color qemu list
  assert_line --regexp "^emulate-x86 +TCG +emulate-x86-[0-9a-f]{12} +ready$"
  run "$ZARO" --no-color qemu test emulate-x86
  assert_success
  assert_line "Profile test passed."
  cmp /var/lib/zaro/qemu/emulate-x86/lib/libfake.so.1 "$Q/tree/lib/libfake.so.1"
  # The tree is the new build alone, with no assembly or lock file left beside it.
  [[ ! -e /var/lib/zaro/qemu/emulate-x86/share/keymap ]]
  run ls -A /var/lib/zaro/qemu
  assert_output emulate-x86
}

@test "the staging a killed assembly left is removed by the next resolve" {
  ingest kvm-linux "$Q/tree" >/dev/null
  local q=/var/lib/zaro/qemu lib
  lib=$(sha256sum "$Q/tree/lib/libfake.so.1" | cut -d' ' -f1)
  # What a run killed half-way leaves: hard links to store objects, in the
  # staging place of this version and in the unlocked one of earlier versions.
  mkdir -p $q/.kvm-linux.create/lib $q/.kvm-linux.new-Ab12Cd/lib
  ln "$CAS/objects/$lib" $q/.kvm-linux.create/lib/libfake.so.1
  ln "$CAS/objects/$lib" $q/.kvm-linux.new-Ab12Cd/lib/libfake.so.1
  run "$ZARO" --no-color qemu resolve kvm-linux
  assert_success
  run ls -A $q
  assert_output kvm-linux
  [ "$(stat -c %h "$CAS/objects/$lib")" = 2 ]
}

@test "assembly never follows a link inside the profile directory" {
  ingest emulate-x86 "$Q/tree" >/dev/null
  mkdir -p /var/lib/zaro/qemu/emulate-x86 "$Q/outside"
  ln -s "$Q/outside" /var/lib/zaro/qemu/emulate-x86/firmware
  run "$ZARO" qemu resolve emulate-x86
  assert_success
  run ls -A "$Q/outside"
  refute_output
  [[ -d /var/lib/zaro/qemu/emulate-x86/firmware && ! -L /var/lib/zaro/qemu/emulate-x86/firmware ]]
  cmp /var/lib/zaro/qemu/emulate-x86/firmware/bios.bin "$Q/tree/firmware/bios.bin"

  # An assembled profile with a link swapped in is rebuilt, not followed.
  rm -r /var/lib/zaro/qemu/emulate-x86/lib
  ln -s "$Q/outside" /var/lib/zaro/qemu/emulate-x86/lib
  run "$ZARO" qemu test emulate-x86
  assert_success
  run ls -A "$Q/outside"
  refute_output
  [[ ! -L /var/lib/zaro/qemu/emulate-x86/lib ]]
}

@test "the real emulator of Debian's qemu-system-x86 runs from the store" {
  # The binary and the libraries it loads, ingested by the store's own build.
  local src=/run/qemureal/kvm-linux
  mkdir -p "$src/bin" "$src/lib" "$src/firmware"
  cp /usr/bin/qemu-system-x86_64 "$src/bin/"
  ldd /usr/bin/qemu-system-x86_64 | awk '$3 ~ /^\// {print $3}' | grep -Ev '/(libc|libm|ld-linux[^/]*)\.so' |
    xargs cp -t "$src/lib/"
  cp /usr/share/seabios/bios-256k.bin "$src/firmware/"
  "$ZARO" cas build "$src" >/dev/null

  run "$ZARO" --no-color qemu test kvm-linux
  assert_success
  assert_line --index 1 --regexp "^  ✓ QEMU emulator version [0-9.]+ \(Debian "
  assert_line "  Accelerators: Accelerators supported in QEMU binary:"
  assert_line "Profile test passed."
  bin=/var/lib/zaro/qemu/kvm-linux/bin/qemu-system-x86_64
  cmp "$bin" /usr/bin/qemu-system-x86_64
  [[ $(stat -c %a "$bin") == 755 ]]
  # It loads the profile's own copies of its libraries.
  run env LD_LIBRARY_PATH=/var/lib/zaro/qemu/kvm-linux/lib ldd "$bin"
  assert_line --partial "libpixman-1.so.0 => /var/lib/zaro/qemu/kvm-linux/lib/libpixman-1.so.0"
}

@test "assembly checks every object against its digest" {
  ingest emulate-x86 "$Q/tree" >/dev/null
  digest=$(sha256sum "$Q/tree/bin/qemu-system-x86_64" | cut -d' ' -f1)
  rm "$CAS/objects/$digest"
  printf '#!/bin/sh\necho evil >>/run/qemutest/runs\n' >"$CAS/objects/$digest"
  run "$ZARO" qemu resolve emulate-x86
  assert_failure
  assert_output --partial "Error: assemble QEMU profile emulate-x86: bin/qemu-system-x86_64 does not match its object ${digest:0:12}"
  [[ ! -e /var/lib/zaro/qemu/emulate-x86/bin/qemu-system-x86_64 ]]
  run "$ZARO" qemu test emulate-x86
  assert_failure
  [[ ! -e $Q/runs ]]
}

@test "assembly stops at entries that leave the profile directory or lack their object" {
  mkdir -p "$CAS/objects"
  digest=$(sha256sum "$Q/tree/firmware/bios.bin" | cut -d' ' -f1)
  cp "$Q/tree/firmware/bios.bin" "$CAS/objects/$digest"
  local entry
  for entry in '../../escape' '/abs/escape' 'bin/../../escape'; do
    rm -rf "$CAS/refs" /var/lib/zaro/qemu
    manifest kvm-uefi 000000000000 "\"$entry\": \"$digest\""
    run "$ZARO" qemu resolve kvm-uefi
    assert_failure
    assert_output --partial "would leave the profile directory"
  done
  [[ ! -e /var/lib/zaro/escape && ! -e /abs ]]

  rm -rf "$CAS/refs"
  manifest kvm-uefi 000000000000 '"bin/qemu-system-x86_64": "abc"'
  run "$ZARO" qemu resolve kvm-uefi
  assert_failure
  assert_output --partial "Error: assemble QEMU profile kvm-uefi: link/copy abc → bin/qemu-system-x86_64: "
}
