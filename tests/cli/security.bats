# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

PROFILES=/etc/zaro/security/profiles
# The third profile directory: "configs" beside the running program.
EXEDIR=/usr/local/bin/configs

rule() { printf '─%.0s' $(seq "$1"); }

teardown() {
  rm -rf $PROFILES $EXEDIR /usr/local/bin/sysctl /usr/local/bin/dmsetup /usr/local/bin/lsblk
}

@test "security profile list and show over the profile directories" {
  run zaro --no-color security profile list
  assert_success
  assert_output "⚡ Available Security Profiles
$(rule 70)

NAME       CATEGORY   LANDLOCK  SECCOMP  DESCRIPTION
default    general    —         —        Default seccomp profile with networking support
strict     minimal    —         —        Strict seccomp for minimal stateless services
webserver  webserver  —         —        Landlock policy for web servers (nginx, Apache, Caddy)
database   database   —         —        Landlock policy for database servers (PostgreSQL, MySQL, MongoDB)
minimal    minimal    —         —        Minimal Landlock policy for stateless microservices

  5 profiles available. Use 'zaro security profile show <name>' for details."

  mkdir -p $PROFILES/landlock $PROFILES/seccomp $EXEDIR/landlock $EXEDIR/seccomp
  printf -- '- path: /ignored\nread_only:\n  - path: /usr\n  - path: /etc\nread_write_ephemeral:\n  - path: /tmp\nread_write_persistent:\n  - path: /var\nexecute:\n  - path: /a\n  - path: /b\n  - path: /c\n' \
    >$EXEDIR/landlock/default.landlock
  : >$PROFILES/landlock/default.landlock
  echo '{"defaultAction":"SCMP_ACT_ERRNO","comment":"net","syscalls":[{"names":["a","b","c","d","e","f","g","h","i","j"],"action":"SCMP_ACT_ALLOW"},{"names":["k","l","m","n","o"],"action":"SCMP_ACT_ALLOW"},{"names":["x"],"action":"SCMP_ACT_KILL"}]}' \
    >$PROFILES/seccomp/default-plus-networking.json
  echo '{}' >$EXEDIR/seccomp/default.json
  echo '{"defaultAction": ' >$EXEDIR/seccomp/strict.json
  run zaro --no-color security profile show default
  assert_success
  assert_output "⚡ Security Profile: default
$(rule 50)

  Name:        default
  Category:    general
  Description: Default seccomp profile with networking support

  Landlock Policy:
  File: $EXEDIR/landlock/default.landlock

    Read-only paths:  2
    Read-write paths: 2
    Execute paths:    3

  Seccomp Profile:
  File: $PROFILES/seccomp/default-plus-networking.json

    Default action:   SCMP_ACT_ERRNO
    Description:      net
    Allowed syscalls: 15"
  run zaro --no-color security profile show strict
  assert_line "  File: $EXEDIR/seccomp/strict.json"
  assert_line --regexp '^    \(error parsing: .+\)$'
  assert_line '  Landlock: not available for this profile'
  run zaro security profile show Webserver
  assert_failure 1
  assert_line "Error: unknown profile: Webserver. Use 'zaro security profile list' to see available profiles"
}

@test "security profile show: a FIFO or a huge file is refused, never waited on; file texts are escaped" {
  mkdir -p $PROFILES/landlock $PROFILES/seccomp
  mkfifo $PROFILES/landlock/webserver.landlock $PROFILES/seccomp/webserver.json
  run timeout 30 zaro --no-color security profile show webserver
  assert_success
  assert_equal "$(grep -c 'error reading: read .*: not a regular file' <<<"$output")" 2
  truncate -s 5M $PROFILES/seccomp/strict.json
  run timeout 30 zaro --no-color security profile show strict
  assert_success
  assert_line --regexp '^    \(error reading: read .*strict.json: larger than [0-9]+ bytes\)$'
  printf '{"defaultAction":"SCMP_ACT_ERRNO\\u001b]0;owned\\u0007","comment":"\\u001b[2Jclear"}' >$PROFILES/seccomp/minimal.json
  run zaro security profile show minimal
  assert_line '    Default action:   SCMP_ACT_ERRNO\x1b]0;owned\x07'
  assert_line '    Description:      \x1b[2Jclear'
}

@test "security audit: every parameter read through sysctl, and the score" {
  cat >/usr/local/bin/sysctl <<'SH'
#!/bin/sh
printf '%s\n' "$*" >>/run/sysctl.calls
case "$2" in
  kernel.kptr_restrict|kernel.randomize_va_space) echo 2 ;;
  kernel.perf_event_paranoid) echo "3  " ;;
  fs.suid_dumpable|net.ipv4.conf.all.accept_redirects|net.ipv4.conf.all.accept_source_route) echo 0 ;;
  user.max_user_namespaces) echo 63000 ;;
  *) echo 1 ;;
esac
SH
  chmod 755 /usr/local/bin/sysctl
  : >/run/sysctl.calls
  run zaro --no-color security audit
  assert_success
  assert_line "  Architecture:             amd64"
  assert_line "    ✓  $(printf '%-45s' 'Restrict perf events') kernel.perf_event_paranoid = 3"
  assert_line '    ℹ  User namespaces: max=63000'
  assert_line '    ✓  Zaro config directory exists'
  assert_equal "$(wc -l </run/sysctl.calls)" 14
  assert_equal "$(head -1 /run/sysctl.calls)" '-n kernel.dmesg_restrict'
  assert_equal "$(tail -1 /run/sysctl.calls)" '-n user.max_user_namespaces'
  # 18 to 20 of 20, by what the host's kernel offers for Landlock and seccomp.
  assert_line --regexp '^  Security Score: (18|19|20)/20 checks passed \((90|95|100)%\)$'
  assert_line '  ✓  System is well-hardened.'

  printf '#!/bin/sh\ncase "$2" in kernel.dmesg_restrict) echo 2 ;; *) exit 1 ;; esac\n' >/usr/local/bin/sysctl
  run zaro --no-color security audit
  assert_success
  assert_line "    ✗  $(printf '%-45s' 'Restrict dmesg access') kernel.dmesg_restrict = 2 (expected 1)"
  assert_line "    —  $(printf '%-45s' 'Restrict BPF') kernel.unprivileged_bpf_disabled = (unavailable)"
  assert_line '    ℹ  User namespaces: not available'
  assert_line "  ✗  System needs hardening. Run 'zaro system harden' to apply security settings."
}

@test "security audit shows a sysctl value's terminal controls escaped" {
  printf '#!/bin/sh\nprintf "1\\033]0;owned\\007\\n"\n' >/usr/local/bin/sysctl
  chmod 755 /usr/local/bin/sysctl
  run zaro security audit
  assert_success
  assert_line --partial 'kernel.dmesg_restrict = 1\x1b]0;owned\x07 (expected 1)'
  assert_line --partial 'User namespaces: max=1\x1b]0;owned\x07'
  refute_output --partial $'\e]0;'
  rm -f /usr/local/bin/sysctl
}

# Each command that reads or sets several parameters has one deadline for
# all of its sysctl runs, a few seconds, not a time limit per key.
@test "a sysctl that never answers: audit, harden and profile apply end within seconds" {
  printf '#!/bin/sh\necho "$*" >>/run/sysctl.log\nexec sleep infinity\n' >/usr/local/bin/sysctl
  chmod 755 /usr/local/bin/sysctl
  mkdir -p /etc/zaro/sysctl
  for k in kernel.dmesg_restrict kernel.kptr_restrict fs.suid_dumpable fs.protected_hardlinks \
    fs.protected_symlinks net.ipv4.tcp_syncookies net.ipv4.conf.all.rp_filter kernel.randomize_va_space; do
    echo "$k = 1"
  done >/etc/zaro/sysctl/90-torvane-hardening.conf
  # command | a line it ends with
  local cases=(
    "security audit|    ℹ  User namespaces: not available"
    "system harden|  Applied: 0  Skipped: 0  Failed: 8"
    "tune profile apply database|Profile database applied: 0 settings applied, 7 failed."
  )
  local c
  for c in "${cases[@]}"; do
    : >/run/sysctl.log
    # shellcheck disable=SC2086 # the command's words
    run timeout 30 zaro --no-color ${c%%|*}
    assert_success
    assert_line "${c#*|}"
    # Every run after the deadline is answered without a program.
    [ "$(wc -l </run/sysctl.log)" -le 2 ] || fail "${c%%|*}: $(cat /run/sysctl.log)"
  done
  rm -f /usr/local/bin/sysctl /etc/zaro/sysctl/90-torvane-hardening.conf
}

@test "luks-status and luks-check with no device-mapper here: nothing found" {
  # The real programs answer: dmsetup cannot reach a device-mapper (or lists no crypt
  # mapping where there is one), lsblk lists no crypt device.
  run dmsetup table --target crypt
  [[ $status -ne 0 || $output == 'No devices found' ]]
  run lsblk -n -o NAME,TYPE,FSTYPE,MOUNTPOINT
  assert_success
  refute_output --partial crypt
  run zaro --no-color security luks-check
  assert_failure 1
  assert_output 'LUKS: no encryption detected'
  run zaro -q security luks-check
  assert_failure 1
  assert_output ''
  run zaro --no-color security luks-status
  assert_success
  assert_line '  ✗  No LUKS-encrypted devices detected.'
  assert_line '  ⚠  Zaro recommends LUKS encryption on all production nodes.'
  refute_line --partial 'appears to be on an encrypted volume'
}

@test "luks-status and luks-check over recorded dmsetup and lsblk output" {
  # A LUKS2 host: the key kept in the kernel keyring, the mapping mounted as root.
  printf '#!/bin/sh\n[ "$1" = table ] && echo "cryptroot: 0 998162432 crypt aes-xts-plain64 :64:logon:cryptsetup:2b1e 0 259:2 32768 1 allow_discards"\nexit 0\n' \
    >/usr/local/bin/dmsetup
  chmod 755 /usr/local/bin/dmsetup
  run zaro --no-color security luks-check
  assert_success
  assert_output 'LUKS: 1 encrypted device(s) detected'
  run zaro --no-color security luks-status
  assert_line 'MAPPING    CIPHER           KEY SIZE  MOUNT'
  assert_line 'cryptroot  aes-xts-plain64  512-bit   —'
  assert_line '  ⚠  Root filesystem encryption not confirmed.'
  assert_line '  ✓  1 encrypted device(s) detected.'

  # dmsetup finds nothing; lsblk sees the partition and its mapping.
  printf '#!/bin/sh\necho "No devices found"\n' >/usr/local/bin/dmsetup
  cat >/usr/local/bin/lsblk <<'SH'
#!/bin/sh
[ "$*" = "-J -l -o NAME,TYPE,FSTYPE,MOUNTPOINT" ] || exit 2
cat <<'JSON'
{"blockdevices": [
   {"name": "nvme0n1", "type": "disk", "fstype": null, "mountpoint": null},
   {"name": "nvme0n1p1", "type": "part", "fstype": "vfat", "mountpoint": "/boot/efi"},
   {"name": "nvme0n1p2", "type": "part", "fstype": "crypto_LUKS", "mountpoint": null},
   {"name": "luks-root", "type": "crypt", "fstype": "ext4", "mountpoint": "/"},
   {"name": "evil\u001b]0;owned\u0007", "type": "crypt", "fstype": null, "mountpoint": "/srv/\u001b[2Jx"}
]}
JSON
SH
  chmod 755 /usr/local/bin/lsblk
  run zaro --no-color security luks-status
  assert_line 'nvme0n1p2             detected            —'
  assert_line 'luks-root             detected            /'
  # Names and mount points are printed with their terminal controls escaped.
  assert_line 'evil\x1b]0;owned\x07  detected            /srv/\x1b[2Jx'
  assert_line '  ✓  Root filesystem is LUKS-encrypted.'
  assert_line '  ✓  3 encrypted device(s) detected.'
}

@test "luks-check: a plain loop device mounted at a path holding \"crypt\" is no encryption" {
  truncate -s 16M /run/plain.img
  dev=$(losetup -f --show /run/plain.img)
  mkfs.ext4 -q "$dev"
  mkdir -p /srv/encrypted-backups
  mount "$dev" /srv/encrypted-backups
  run lsblk -n -o NAME,TYPE,FSTYPE,MOUNTPOINT
  assert_line --regexp "^${dev#/dev/} +loop .*/srv/encrypted-backups\$"
  run zaro --no-color security luks-check
  umount /srv/encrypted-backups
  losetup -d "$dev"
  assert_failure 1
  assert_output 'LUKS: no encryption detected'
}

@test "LUKS2 on a loop device (needs the dm-crypt target)" {
  if ! dmsetup targets 2>/dev/null | grep -q crypt; then
    skip "no device-mapper crypt target here (dmsetup targets lists none)"
  fi
  truncate -s 32M /run/luks.img
  dev=$(losetup -f --show /run/luks.img)
  printf 'pw' | cryptsetup luksFormat --type luks2 --batch-mode --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "$dev" -
  printf 'pw' | cryptsetup open "$dev" zaro-test-crypt -
  run zaro security luks-check
  cryptsetup close zaro-test-crypt
  losetup -d "$dev"
  assert_success
  assert_output 'LUKS: 1 encrypted device(s) detected'
}
