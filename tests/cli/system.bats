# sandbox: systemd
load helpers
bats_require_minimum_version 1.5.0

setup_file() {
  busybox_machine bb
}

# Every file of the platform's trees with its type, mode, owner, link target
# and content hash: what a restore must bring back exactly.
snapshot() {
  for t in /etc/zaro /var/lib/zaro/cas/refs /var/lib/zaro/state /etc/sysctl.d/99-zaro.conf; do
    [ -e "$t" ] || continue
    find "$t" -printf '%p %y %m %u:%g %l\n' | sort
    find "$t" -type f -print0 | sort -z | xargs -0 -r sha256sum
  done
}

@test "system info: the aligned list, JSON and YAML" {
  run zaro system info
  assert_success
  assert_line --index 0 '⚡ Zaro Platform Information'
  assert_line '  Version:     0.3.0'
  assert_line --regexp '^  Compiler:    g\+\+ [0-9]'
  assert_line '  Hostname:  zaro-sandbox'
  assert_line --regexp '^  Kernel:    [0-9]'
  assert_line --regexp '^  CPU Cores:         [1-9][0-9]*$'
  assert_line --regexp '^  Memory Total:      [0-9.]+ (GB|MB|kB)$'
  assert_line --regexp '^  Disk \(/\):  .* total, .* used, .* avail \(.*%\)$'
  assert_line --regexp '^  Uptime:    up '

  run zaro system info -o json
  assert_success
  [ "$(jq -r 'keys_unsorted | join(",")' <<<"$output")" = \
    "version,build_date,git_commit,compiler,platform,hostname,os,kernel,arch,cpu,cpu_cores,memory_total,memory_available,disk,uptime" ]
  [ "$(jq -r '.cpu_cores | type' <<<"$output")" = number ]
  [ "$(jq -r .hostname <<<"$output")" = zaro-sandbox ]

  run zaro system info -o yaml
  assert_success
  assert_line 'version: 0.3.0'
  assert_line 'hostname: zaro-sandbox'
  assert_line --regexp '^cpu_cores: [0-9]+$'

  run zaro system info -o wide
  assert_line --index 0 '⚡ Zaro Platform Information'
}

@test "system health checks the platform daemon zarod.service" {
  # A unit called zaro.service is not the daemon: its row still fails.
  printf '[Service]\nExecStart=/bin/sleep infinity\n' >/etc/systemd/system/zaro.service
  systemctl daemon-reload
  systemctl start zaro.service
  run zaro system health
  assert_success
  assert_line '  ❌  Zaro daemon            not running'
  assert_line '  ❌  Network bridges        no bridges found'
  assert_line --partial 'Some checks failed'

  printf '[Service]\nExecStart=/bin/sleep infinity\n' >/etc/systemd/system/zarod.service
  systemctl daemon-reload
  systemctl start zarod.service
  ip link add zbr0 type bridge
  run zaro system health
  assert_success
  assert_output --regexp '  ✅  systemd                (running|degraded)'
  assert_line '  ✅  Zaro daemon            active'
  assert_line '  ✅  Network bridges        1 bridge(s) found'
  assert_line '  ✅  Data directories       all present'
  assert_line '  ✅  Container runtime      machinectl available'
  assert_line '  All systems operational.'
  systemctl stop zaro.service zarod.service
  rm /etc/systemd/system/zaro.service /etc/systemd/system/zarod.service
  ip link del zbr0
  systemctl daemon-reload
}

@test "system update and system mode" {
  run zaro --no-color system update
  assert_success
  assert_line '  Current version: 0.3.0'
  assert_line '  Or use your package manager: apt update && apt upgrade zaro'

  run zaro --no-color system mode
  assert_success
  assert_output '⚡ Zaro System Mode
────────────────────────────────────────
  Current mode: standalone'
  run zaro --no-color system mode Production
  assert_success
  assert_output '  ✓  System mode set to: production'
  [ "$(cat /etc/zaro/mode)" = production ]
  [ "$(stat -c %a /etc/zaro/mode)" = 644 ]
  run zaro --no-color system mode
  assert_line '  Current mode: production'
  run zaro system mode bogus
  assert_failure
  assert_line --index 0 'Error: invalid mode: bogus (use production, development, or standalone)'
  [ "$(cat /etc/zaro/mode)" = production ]
  rm /etc/zaro/mode
}

@test "system harden on a fixture file: dry run, development skips, real run, unsafe files refused" {
  run zaro system harden
  assert_failure
  assert_line --index 0 'Error: hardening config not found. Ensure 90-torvane-hardening.conf is installed'

  mkdir -p /etc/zaro/sysctl
  conf=/etc/zaro/sysctl/90-torvane-hardening.conf
  sysctl -w net.ipv4.tcp_syncookies=0 net.ipv4.conf.all.rp_filter=0 >/dev/null
  printf '%s\n' '# hardening' '' 'net.ipv4.tcp_syncookies = 1' 'kernel.kptr_restrict = 2' \
    'no equals sign' 'net.ipv4.conf.all.rp_filter=1' >"$conf"

  run zaro --no-color system harden --profile Development
  assert_failure
  assert_line --index 0 "Error: invalid profile: Development (use 'production' or 'development')"

  run zaro --no-color system harden --dry-run
  assert_success
  assert_line '  Config:   /etc/zaro/sysctl/90-torvane-hardening.conf'
  assert_line '  Mode:     DRY RUN (no changes will be applied)'
  assert_line --regexp '^  net\.ipv4\.tcp_syncookies      0 +1 +would change$'
  assert_line '  Dry run complete. No changes were made.'
  refute_output --partial 'Applied:'
  [ "$(sysctl -n net.ipv4.tcp_syncookies)" = 0 ]

  run zaro --no-color system harden --profile development
  assert_success
  assert_line --regexp '^  kernel\.kptr_restrict +[0-9] +2 +skipped \(dev\)$'
  assert_line --regexp '^  net\.ipv4\.tcp_syncookies +0 +1 +✓ applied$'
  assert_line '  Applied: 2  Skipped: 1  Failed: 0'
  assert_line '  ✓  Hardening complete.'
  [ "$(sysctl -n net.ipv4.tcp_syncookies)" = 1 ]
  [ "$(sysctl -n net.ipv4.conf.all.rp_filter)" = 1 ]

  run zaro --no-color system harden
  assert_success
  assert_line --regexp '^  net\.ipv4\.tcp_syncookies +1 +1 +✓ already set$'
  assert_line --regexp '^  kernel\.kptr_restrict +[0-9] +2 +(✗ failed|✓ already set)$'

  # A value of several words, which the kernel prints with a tab.
  sysctl -w net.ipv4.ip_local_port_range='32768 60999' >/dev/null
  printf 'net.ipv4.ip_local_port_range = 32768 60999\nnet.ipv4.tcp_syncookies = 1\n' >"$conf"
  run zaro --no-color system harden
  assert_success
  assert_line '  net.ipv4.ip_local_port_range  32768 60999  32768 60999  ✓ already set'
  assert_line '  Applied: 2  Skipped: 0  Failed: 0'
  printf 'net.ipv4.tcp_syncookies = 1\nkernel.kptr_restrict = 2\n' >"$conf"

  # Only a file that no one but root can change is read.
  chmod 666 "$conf"
  run zaro system harden --dry-run
  assert_failure
  assert_line --index 0 "Error: failed to parse hardening config: settings file $conf is writable by group or others"
  chmod 644 "$conf"
  chmod 777 /etc/zaro/sysctl
  run zaro system harden --dry-run
  assert_failure
  assert_line --index 0 --partial 'directory /etc/zaro/sysctl is writable by group or others'
  chmod 755 /etc/zaro/sysctl
  # Every setting passes the kernel-parameter check before anything is set.
  sysctl -w net.ipv4.tcp_syncookies=0 >/dev/null
  printf '%s\n' 'net.ipv4.tcp_syncookies = 1' '-a = 1' >"$conf"
  run zaro system harden
  assert_failure
  assert_line --index 0 --partial 'Error: failed to parse hardening config: invalid kernel parameter "-a"'
  [ "$(sysctl -n net.ipv4.tcp_syncookies)" = 0 ]
  rm -r /etc/zaro/sysctl
}

@test "backup, reset --confirm and restore bring every file back byte for byte" {
  # The platform as it might stand: keys, access control, links, state, the store.
  mkdir -p /etc/zaro/encryption /etc/zaro/rbac /etc/zaro/mesh /var/lib/zaro/cas/refs /var/lib/zaro/cas/objects \
    /var/lib/zaro/state/sub
  chmod 700 /etc/zaro/encryption
  chmod 750 /etc/zaro/rbac
  echo AGE-SECRET-KEY-1XYZ >/etc/zaro/encryption/cdn.key && chmod 600 /etc/zaro/encryption/cdn.key
  echo age1pub >/etc/zaro/encryption/cdn.pub
  printf 'roles: []\n' >/etc/zaro/rbac/roles.yaml && chmod 640 /etc/zaro/rbac/roles.yaml
  chgrp 65534 /etc/zaro/rbac/roles.yaml
  ln -s rbac/roles.yaml /etc/zaro/roles-link
  head -c 100000 /dev/urandom >/etc/zaro/mesh/blob
  : >/etc/zaro/empty
  for i in 1 2 3; do echo "{\"name\":\"img$i\"}" >/var/lib/zaro/cas/refs/img$i-0123456789ab.json; done
  echo object >/var/lib/zaro/cas/objects/aa && chmod 444 /var/lib/zaro/cas/objects/aa
  echo state >/var/lib/zaro/state/sub/x
  echo 'net.ipv4.tcp_fastopen = 3' >/etc/sysctl.d/99-zaro.conf
  before=$(snapshot)
  objects=$(ls -l --time-style=+%s /var/lib/zaro/cas/objects)

  # What the reset must stop: a platform unit and a running machine, the firewall table.
  printf '[Unit]\nDescription=demo\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n' \
    >/etc/systemd/system/zaro-demo.service
  printf '[Unit]\nDescription=runs zaro things\n[Service]\nExecStart=/bin/sleep infinity\n' \
    >/etc/systemd/system/helper.service
  systemctl daemon-reload
  systemctl enable --now zaro-demo.service
  systemctl start helper.service systemd-nspawn@bb.service
  wait_for_unit_active systemd-nspawn@bb.service
  wait_until 100 machinectl show bb
  nft add table inet zaro

  run zaro --no-color system backup
  assert_success
  assert_line '  Including: /etc/zaro/ (configuration)'
  assert_line '  Including: /var/lib/zaro/cas/refs (metadata)'
  assert_line '  Including: /var/lib/zaro/state (metadata)'
  assert_line '  Including: /etc/sysctl.d/99-zaro.conf (sysctl overrides)'
  archive=$(sed -n 's/^  ✓  Backup created: //p' <<<"$output")
  [[ $archive == /var/lib/zaro/backups/zaro-backup-*.tar.gz ]]
  [ "$(stat -c %a "$archive")" = 600 ]

  # A second backup never replaces the first, whatever the second it falls in.
  run zaro system backup
  assert_success
  [ "$(ls /var/lib/zaro/backups | wc -l)" = 2 ]
  [ -z "$(ls -A /var/lib/zaro/backups | grep -v '^zaro-backup-.*\.tar\.gz$')" ]

  run zaro --no-color system reset
  assert_success
  assert_line --index 0 '⚠️  WARNING: Zaro Platform Reset'
  assert_line '    zaro system reset --confirm'
  [ "$(snapshot)" = "$before" ]
  systemctl is-active zaro-demo.service

  run zaro --no-color system reset --confirm
  assert_success
  assert_line '    Stopped: bb'
  assert_line '    Stopped & disabled: zaro-demo.service'
  assert_line '    Stopped & disabled: helper.service'
  assert_line '    Removed: /etc/zaro/encryption'
  assert_line '    Cleared: /var/lib/zaro/state/'
  assert_line '    Removed: /etc/sysctl.d/99-zaro.conf'
  assert_line '    Flushed: nftables zaro table'
  assert_line '  ✓  Platform reset complete.'
  run ! systemctl is-active zaro-demo.service
  run ! systemctl is-enabled zaro-demo.service
  run ! systemctl is-active helper.service
  run ! systemctl is-active systemd-nspawn@bb.service
  run ! nft list table inet zaro
  [ -z "$(ls -A /etc/zaro)" ]
  [ ! -e /var/lib/zaro/state ]
  [ ! -e /etc/sysctl.d/99-zaro.conf ]
  [ "$(ls -l --time-style=+%s /var/lib/zaro/cas/objects)" = "$objects" ]

  run zaro --no-color system restore "$archive"
  assert_success
  assert_line '    etc/zaro/encryption/cdn.key'
  assert_line '    etc/sysctl.d/99-zaro.conf'
  assert_line '  ✓  Restore complete.'
  # Every file comes back, owned by root: the archive chooses no owner.
  [ "$(snapshot)" = "${before//root:nogroup/root:root}" ]
  [ "$(stat -c %U:%G /etc/zaro/rbac/roles.yaml)" = root:root ]
  [ "$(ls -l --time-style=+%s /var/lib/zaro/cas/objects)" = "$objects" ]
  [ -z "$(find /etc/zaro /var/lib/zaro -name '*.tmp-*')" ]
  rm /etc/systemd/system/zaro-demo.service /etc/systemd/system/helper.service
  systemctl daemon-reload
}

@test "restore refuses crafted archives before writing anything" {
  mkdir -p /run/evil && cd /run/evil
  python3 - <<'EOF'
import io, tarfile
def add(tf, name, data=b"x", kind=tarfile.REGTYPE, link=""):
    ti = tarfile.TarInfo(name); ti.type = kind; ti.linkname = link; ti.mode = 0o644
    if kind == tarfile.REGTYPE: ti.size = len(data); tf.addfile(ti, io.BytesIO(data))
    else: tf.addfile(ti)
cases = {
  "cron": [("etc/zaro/ok", b"1"), ("etc/cron.d/evil", b"* * * * * root touch /run/pwned\n")],
  "ssh": [("root/.ssh/authorized_keys", b"ssh-ed25519 AAAA evil\n")],
  "dotdot": [("etc/zaro/../cron.d/evil", b"x")],
  "absolute": [("/etc/cron.d/evil", b"x")],
  "linkout": [("etc/zaro/l", b"", tarfile.SYMTYPE, "/root/.ssh"), ("etc/zaro/l/authorized_keys", b"evil")],
  "device": [("etc/zaro/null", b"", tarfile.CHRTYPE)],
  "hardlink": [("etc/zaro/h", b"", tarfile.LNKTYPE, "etc/shadow")],
  "hardlink-across": [("etc/zaro/a", b"1"), ("etc/sysctl.d/99-zaro.conf", b"x"),
                      ("etc/zaro/h", b"", tarfile.LNKTYPE, "etc/sysctl.d/99-zaro.conf")],
  "sysctl-link": [("etc/sysctl.d/99-zaro.conf", b"", tarfile.SYMTYPE, "/etc/shadow")],
  "parent": [("etc/", b"", tarfile.DIRTYPE)],
}
for name, members in cases.items():
    with tarfile.open(name + ".tar.gz", "w:gz") as tf:
        for m in members: add(tf, *m)
EOF
  mkdir -p /etc/zaro && echo keep >/etc/zaro/keep
  before=$(snapshot)
  for a in cron ssh dotdot absolute linkout device hardlink hardlink-across sysctl-link parent; do
    run zaro --no-color system restore "/run/evil/$a.tar.gz"
    assert_failure
    assert_output --partial 'Error: failed to read backup: '
    refute_output --partial 'Extracting'
    [ ! -e /etc/cron.d/evil ]
    [ ! -e /root/.ssh/authorized_keys ]
    [ "$(snapshot)" = "$before" ]
  done
  run zaro system restore /run/evil/none.tar.gz
  assert_failure
  assert_line --index 0 'Error: backup file not found: /run/evil/none.tar.gz'
  refute_output --partial 'Zaro Platform Restore'
  rm -f /etc/zaro/keep
}

@test "reset reports a removal it could not make and fails" {
  # A mount inside /etc/zaro is never emptied through the tree.
  mkdir -p /etc/zaro/mnt /etc/zaro/other
  mount -t tmpfs tmpfs /etc/zaro/mnt
  echo data >/etc/zaro/mnt/kept
  # A failed unit's listing line begins with a mark before its name.
  printf '[Service]\nExecStart=/bin/false\n' >/etc/systemd/system/zaro-broken.service
  systemctl daemon-reload
  systemctl start zaro-broken.service || true
  wait_until 100 bash -c '[ "$(systemctl is-failed zaro-broken.service)" = failed ]'
  run zaro --no-color system reset --confirm
  umount /etc/zaro/mnt
  assert_line '    Stopped & disabled: zaro-broken.service'
  assert_failure
  assert_line --partial '    Not removed: /etc/zaro/mnt: '
  assert_line '    Removed: /etc/zaro/other'
  assert_line '    Flushed: nftables zaro table'
  refute_line '  ✓  Platform reset complete.'
  assert_line --partial 'Error: reset incomplete: 1 removal(s) failed'
  rm -rf /etc/zaro/mnt /etc/systemd/system/zaro-broken.service
}

# Paths under /etc/zaro, and what reading each gives (links followed).
contents() {
  (cd /etc/zaro && find . | sort && find -L . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

@test "backup fails naming what no restore could take, and names a full disk" {
  mkdir -p /etc/zaro /var/lib/zaro/state
  echo x >/etc/zaro/config.yaml
  mkfifo /var/lib/zaro/state/pipe
  run zaro --no-color system backup
  assert_failure
  assert_line 'Error: backup failed: /var/lib/zaro/state/pipe: a FIFO, which a restore refuses'
  rm /var/lib/zaro/state/pipe
  ln -s /srv /etc/zaro/srv
  run zaro --no-color system backup
  assert_failure
  assert_line "Error: backup failed: /etc/zaro/srv: a restore refuses this link (link leads out of the platform's trees (/srv)), and it leads to no regular file to store instead"
  rm /etc/zaro/srv

  mkdir -p /var/lib/zaro/backups
  mount -t tmpfs -o size=64k tmpfs /var/lib/zaro/backups
  head -c 300000 /dev/urandom >/etc/zaro/blob
  run zaro --no-color system backup
  umount /var/lib/zaro/backups
  assert_failure
  assert_line --regexp '^Error: backup failed: .*: no space left on device$'
  rm -rf /etc/zaro/* /var/lib/zaro/state
}

@test "restore: a damaged or crafted archive leaves /etc/zaro as it was, or is written as root's plain files" {
  mkdir -p /etc/zaro/rbac /run/craft
  chmod 755 /etc/zaro
  echo keep >/etc/zaro/keep
  echo r >/etc/zaro/rbac/roles.yaml
  mkdir -p /etc/zaro/gitops  # made at every start of the program
  (cd /run/craft && python3 -) <<'EOF'
import gzip, io, tarfile
F, D, L = tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE
def m(name, kind=F, data=b"x", link="", mode=0o644, uid=0):
    return (name, kind, data, link, mode, uid)
def tar(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tf:
        for name, kind, data, link, mode, uid in members:
            ti = tarfile.TarInfo(name); ti.type = kind; ti.linkname = link
            ti.mode = mode; ti.uid = ti.gid = uid
            if kind == F:
                ti.size = len(data); tf.addfile(ti, io.BytesIO(data))
            else:
                tf.addfile(ti)
    return buf.getvalue()
# Stored deflate blocks: the flipped byte still inflates, to a wrong byte.
z = bytearray(gzip.compress(tar([m("etc/zaro/keep", data=b"changed\n" + b"a" * 4000)]), compresslevel=0))
z[z.find(b"a" * 64) + 32] ^= 1
open("flipped.tar.gz", "wb").write(z)
cases = {
    "setuid": [m("etc/zaro/id", data=b"#!/bin/sh\nid -u\n", mode=0o4755)],
    "foreign": [m("etc/zaro/", D, mode=0o777, uid=65534), m("etc/zaro/rbac/", D, mode=0o1777, uid=65534),
                m("etc/zaro/rbac/roles.yaml", data=b"r\n", mode=0o666, uid=65534)],
    "twostep": [m("etc/zaro/b", L, link="/etc/zaro"), m("etc/zaro/x", L, link="b/../shadow")],
    "longname": [m("etc/zaro/first"), m("etc/zaro/" + "n" * 300)],
    "newline": [m("etc/zaro/a\nb", data=b"nl\n")],
}
for name, members in cases.items():
    open(name + ".tar.gz", "wb").write(gzip.compress(tar(members)))
EOF
  before=$(snapshot)
  # Refused before anything is written: /etc/zaro stays byte for byte.
  while IFS='|' read -r name why; do
    run zaro --no-color system restore "/run/craft/$name.tar.gz"
    assert_failure
    assert_output --partial "Error: failed to read backup: "
    assert_output --partial "$why"
    refute_output --partial 'Extracting'
    [ "$(snapshot)" = "$before" ]
    [ ! -e /etc/zaro/b ] && [ ! -e /etc/zaro/first ]
  done <<'CASES'
flipped|incorrect data check
twostep|"etc/zaro/x": leads out of the platform's trees (b/../shadow)
longname|part longer than 255 bytes
CASES

  # Written, but as root's files without set-id bits; the zone root untouched.
  run zaro --no-color system restore /run/craft/setuid.tar.gz
  assert_success
  [ "$(stat -c '%a %U:%G' /etc/zaro/id)" = '755 root:root' ]
  [ "$(setpriv --reuid 65534 --regid 65534 --clear-groups /etc/zaro/id)" = 65534 ]
  run zaro --no-color system restore /run/craft/foreign.tar.gz
  assert_success
  [ "$(stat -c '%a %U:%G' /etc/zaro)" = '755 root:root' ]
  [ "$(stat -c '%a %U:%G' /etc/zaro/rbac)" = '755 root:root' ]
  [ "$(stat -c '%a %U:%G' /etc/zaro/rbac/roles.yaml)" = '644 root:root' ]
  # Control characters of a name are shown escaped.
  run zaro --no-color system restore /run/craft/newline.tar.gz
  assert_success
  assert_line '    etc/zaro/a\nb'
  [ "$(cat "/etc/zaro/a"$'\n'"b")" = nl ]
  rm -rf /etc/zaro/* /run/craft
}

@test "restore: an archive too large for the file system under a zone is refused before a file is written" {
  mkdir -p /run/space
  (cd /run/space && python3 -) <<'EOF'
import gzip, io, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tf:
    for name, data in [("etc/zaro/a", b"new\n"), ("etc/zaro/big", b"\0" * (20 << 20)), ("etc/zaro/z", b"new\n")]:
        ti = tarfile.TarInfo(name); ti.size = len(data); ti.mode = 0o644
        tf.addfile(ti, io.BytesIO(data))
open("big.tar.gz", "wb").write(gzip.compress(buf.getvalue()))
EOF
  mount -t tmpfs -o size=8m tmpfs /etc/zaro
  echo old >/etc/zaro/a
  echo old >/etc/zaro/z
  run zaro --no-color system restore /run/space/big.tar.gz
  ls -A /etc/zaro >/run/space/after
  a=$(cat /etc/zaro/a) z=$(cat /etc/zaro/z)
  umount /etc/zaro
  assert_failure
  assert_line --regexp '^Error: restore failed: not enough space in /etc/zaro: the restore needs 20\.0 MiB, [0-9.]+ [KM]iB is free$'
  refute_output --partial 'Extracting'
  [ "$a $z" = "old old" ]
  # Nothing new, not even a temporary (gitops is made at every start).
  [ -z "$(grep -vx -e a -e z -e gitops /run/space/after)" ]
  rm -rf /run/space
}

@test "restore: an archive of 200,000 names of 4,000 bytes is refused within 400 MiB, nothing written" {
  # Empty files under one deep directory, each named with 4,000 bytes, then
  # a FIFO: written from one member's bytes with only a number changed.
  python3 - >/run/long.tar.gz <<'EOF'
import io, sys, tarfile, zlib
base = "etc/zaro/" + ("d" * 250 + "/") * 15
pad = 4000 - len(base) - 6
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tf:
    ti = tarfile.TarInfo(base + "000000" + "f" * pad); ti.mode = 0o644; ti.mtime = 0
    tf.addfile(ti)
one = bytearray(buf.getvalue()[:512 + 4096 + 512])  # the long-name header, the name, the member's header
at = one.index(b"000000" + b"f" * 10)
z = zlib.compressobj(6, zlib.DEFLATED, 31)
out = sys.stdout.buffer
for i in range(200000):
    one[at:at + 6] = b"%06d" % i
    out.write(z.compress(bytes(one)))
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tf:
    ti = tarfile.TarInfo("etc/zaro/fifo"); ti.type = tarfile.FIFOTYPE; ti.mtime = 0
    tf.addfile(ti)
out.write(z.compress(buf.getvalue()) + z.flush())
EOF
  run /usr/bin/time -f 'maxrss=%M' zaro --no-color system restore /run/long.tar.gz
  assert_failure
  assert_line "Error: failed to read backup: the archive's names take more than 256.0 MiB to check; a platform backup holds far fewer"
  refute_output --partial 'Extracting'
  rss=$(sed -n 's/^maxrss=//p' <<<"$output")
  (( rss < 400 * 1024 ))
  [ ! -e "/etc/zaro/$(printf 'd%.0s' {1..250})" ]
  rm -f /run/long.tar.gz
}

@test "restore and reset remove what a killed restore left, and only that" {
  mkdir -p /etc/zaro/sub /var/lib/zaro/cas/refs
  echo v >/etc/zaro/sub/conf.yaml
  run zaro --no-color system backup
  assert_success
  archive=$(sed -n 's/^  ✓  Backup created: //p' <<<"$output")
  # A restore killed between writing a file and renaming it over the old one.
  dead=$(sh -c 'echo $$')
  echo half >"/etc/zaro/sub/.conf.yaml.tmp-unpack-$dead-1"
  echo half >"/var/lib/zaro/cas/refs/.img.json.tmp-unpack-$dead-2"
  echo mine >/etc/zaro/.notes.tmp-unpack-x
  run zaro --no-color system restore "$archive"
  assert_success
  assert_line '  Removed 2 file(s) left by an interrupted restore'
  [ -z "$(find /etc/zaro /var/lib/zaro/cas/refs -name "*.tmp-unpack-$dead-*")" ]
  [ -e /etc/zaro/.notes.tmp-unpack-x ]

  echo half >"/var/lib/zaro/cas/refs/.img.json.tmp-unpack-$dead-3"
  run zaro --no-color system reset --confirm
  assert_success
  assert_line '    Removed 1 file(s) left by an interrupted restore'
  [ -z "$(find /var/lib/zaro/cas/refs -name '*.tmp-unpack-*')" ]
}

@test "reset never stops the unit it runs in, and fails on a unit it cannot stop" {
  mkdir -p /etc/zaro && echo x >/etc/zaro/config.yaml
  run systemd-run --unit=zaro-maint --wait --pipe --quiet zaro --no-color system reset --confirm
  assert_success
  assert_line '    Skipped: zaro-maint.service (this reset runs in it)'
  assert_line '  ✓  Platform reset complete.'
  [ -z "$(ls -A /etc/zaro)" ]

  printf '[Unit]\nRefuseManualStop=yes\n[Service]\nExecStart=/bin/sleep infinity\n' \
    >/etc/systemd/system/zaro-stubborn.service
  systemctl daemon-reload
  systemctl start zaro-stubborn.service
  run zaro --no-color system reset --confirm
  assert_failure
  assert_line --partial '    Not stopped & disabled: zaro-stubborn.service: '
  assert_line --partial 'Error: reset incomplete: 1 stop(s) failed'
  systemctl kill zaro-stubborn.service
  rm /etc/systemd/system/zaro-stubborn.service
  systemctl daemon-reload
}

@test "health and reset with a machine manager that does not answer, info with an uptime that does not" {
  machinectl list >/dev/null
  pid=$(systemctl show -p MainPID --value systemd-machined)
  [ "$pid" -gt 0 ]
  kill -STOP "$pid"
  run timeout 60 zaro --no-color system health
  health_status=$status health_output=$output
  run timeout 60 zaro --no-color system reset --confirm
  kill -CONT "$pid"
  [ "$health_status" = 0 ]
  grep -qxF '  ❌  Container runtime      machinectl not answering (timed out after 5s)' <<<"$health_output"
  assert_failure
  assert_line '    Not stopped: machinectl not answering (timed out after 5s)'

  printf '#!/bin/sh\nexec sleep infinity\n' >/usr/local/bin/uptime
  chmod 755 /usr/local/bin/uptime
  run timeout 60 zaro --no-color system info
  rm /usr/local/bin/uptime
  assert_success
  assert_line '  Uptime:    (unknown)'
}

# Last: /etc/zaro is no longer the sandbox's own mount afterwards.
@test "backup keeps what restore takes: an absolute link, a link through links, /etc/zaro itself a link" {
  # /etc/zaro as an admin may keep it: linked elsewhere, a certificate
  # linked from where the host renews it, a link to a link to that.
  umount /etc/zaro
  rm -rf /etc/zaro  # the host's own beneath the mount, in this sandbox's copy of /etc
  mkdir -p /srv/zaro-conf/tls /etc/letsencrypt/live/app
  ln -s /srv/zaro-conf /etc/zaro
  echo chain >/etc/letsencrypt/live/app/fullchain.pem
  ln -s /etc/letsencrypt/live/app/fullchain.pem /etc/zaro/tls/cert.pem
  ln -s tls /etc/zaro/current
  ln -s current/cert.pem /etc/zaro/chain.pem
  ln -s current/missing /etc/zaro/later
  # Inside by where it leads, outside by its words alone: stored as the file.
  mkdir -p /etc/zaro/sub/deep
  echo x >/etc/zaro/x
  ln -s sub/deep /etc/zaro/b
  ln -s b/../../x /etc/zaro/l
  echo 'mode: x' >/etc/zaro/config.yaml
  mkdir /etc/zaro/gitops  # made at every start of the program
  before=$(contents)

  run zaro --no-color system backup
  assert_success
  assert_line '  Stored as a file: /etc/zaro/tls/cert.pem (a link to /etc/letsencrypt/live/app/fullchain.pem, which a restore would refuse)'
  assert_line '  Stored as a file: /etc/zaro/chain.pem (a link to current/cert.pem, which a restore would refuse)'
  assert_line '  Stored as a file: /etc/zaro/l (a link to b/../../x, which a restore would refuse)'
  archive=$(sed -n 's/^  ✓  Backup created: //p' <<<"$output")

  run zaro --no-color system reset --confirm
  assert_success
  [ -z "$(ls -A /srv/zaro-conf)" ]

  run zaro --no-color system restore "$archive"
  assert_success
  assert_line '  ✓  Restore complete.'
  [ "$(contents)" = "$before" ]
  [ "$(readlink /etc/zaro)" = /srv/zaro-conf ]
  [ "$(readlink /etc/zaro/current)" = tls ]
  [ "$(readlink /etc/zaro/later)" = current/missing ]
  [ -f /etc/zaro/tls/cert.pem ] && [ ! -L /etc/zaro/tls/cert.pem ]
  rm -rf /etc/letsencrypt /srv/zaro-conf /etc/zaro
  mkdir /etc/zaro
}
