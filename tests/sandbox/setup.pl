#!/usr/bin/perl
# The sandbox's mounts, made by one process: tests/sandbox/run would otherwise
# run mount(8) dozens of times, and a fork costs milliseconds on a loaded host.
#
#   setup.pl view ZARO REPO LOOPS    the mount namespace (run in a new one)
#   setup.pl pid1 HOSTNET SYSTEMD MASKED_UNIT...
#                                    what belongs to PID 1's new namespaces
#   setup.pl release-loops           detaches the loop devices of the sandbox
#                                    whose mount namespace this runs in
#   setup.pl stale-cgroups LOCKS OWN PARENT...
#                                    removes the sandbox cgroups below each
#                                    PARENT whose guard is gone
use strict;
use warnings;
use Errno qw(ENOENT);
use Fcntl qw(O_RDONLY O_DIRECTORY :flock);
use File::Path qw(make_path);
require "syscall.ph";

use constant {
  MS_RDONLY => 1, MS_NOSUID => 2, MS_NODEV => 4, MS_NOEXEC => 8, MS_REMOUNT => 32,
  MS_BIND => 4096, MS_MOVE => 8192, MS_REC => 16384, MS_PRIVATE => 1 << 18,
  MNT_DETACH => 2, AT_FDCWD => -100, AT_RECURSIVE => 0x8000, MOUNT_ATTR_RDONLY => 1,
  S_IFBLK => 0060000,
};

# syscall() passes strings as pointers, numbers as numbers (0 as NULL); the
# strings must be writable copies.
sub mnt {
  my ($src, $dst, $type, $flags, $data) = @_;
  my ($s, $d, $t, $o) = ($src // "none", $dst, $type // "", $data // "");
  syscall(&SYS_mount, $s, $d, defined $type ? $t : 0, $flags, defined $data ? $o : 0) == 0
    or die "sandbox: mount $dst: $!\n";
}

sub tmpfs { my ($dst, $opts, $flags) = @_; mnt("tmpfs", $dst, "tmpfs", $flags // 0, $opts) }

sub readonly_bind {
  my ($dst, $flags) = @_;
  mnt(undef, $dst, undef, MS_REMOUNT | MS_BIND | MS_RDONLY | ($flags // 0));
}

sub write_file {
  my ($path, $text) = @_;
  open(my $fh, ">", $path) or die "sandbox: $path: $!\n";
  print $fh $text or die "sandbox: $path: $!\n";
  close $fh or die "sandbox: $path: $!\n";
}

# A device node with exactly the mode given (the umask would take 0666 to
# 0644: no one but root could then write /dev/null or open /dev/tty).
sub mknode {
  my ($path, $mode, $rdev, $uid, $gid) = @_;
  my $p = $path;
  syscall(&SYS_mknodat, AT_FDCWD, $p, $mode, $rdev) == 0 or die "sandbox: mknod $path: $!\n";
  chown $uid, $gid, $path;
  chmod $mode & 07777, $path or die "sandbox: chmod $path: $!\n";
}

# A /dev of the sandbox's own with the devices tests use, built at STAGE and
# moved over /dev. The host's is never written, and holds disks that no
# overlay covers.
sub make_dev {
  my ($dev, $loops) = @_;
  tmpfs($dev, "mode=0755", MS_NOSUID);
  mkdir "$dev/$_" or die "sandbox: $dev/$_: $!\n" for qw(net pts shm mqueue);
  for my $name (qw(null zero full random urandom tty fuse net/tun loop-control kvm)) {
    my @st = stat "/dev/$name" or next;
    mknode("$dev/$name", $st[2], $st[6], $st[4], $st[5]);
  }
  # Nodes for the loop devices the kernel hands out on demand (lowest free
  # number first, shared with the host and every other sandbox).
  my @lt = stat "/dev/loop0";
  @lt = (0, 0, 0660, 0, 0, 6) unless @lt;
  mknode("$dev/loop$_", S_IFBLK | ($lt[2] & 0777), (7 << 8) | ($_ & 0xff) | (($_ & ~0xff) << 12),
    $lt[4], $lt[5]) for 0 .. $loops - 1;
  my %links = (fd => "/proc/self/fd", stdin => "/proc/self/fd/0", stdout => "/proc/self/fd/1",
    stderr => "/proc/self/fd/2", ptmx => "pts/ptmx");
  symlink $links{$_}, "$dev/$_" or die "sandbox: $dev/$_: $!\n" for sort keys %links;
  mnt("devpts", "$dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5");
  tmpfs("$dev/shm", "mode=1777", MS_NOSUID | MS_NODEV);
  mnt($dev, "/dev", undef, MS_MOVE);
}

sub view {
  my ($zaro, $repo, $loops) = @_;
  mnt(undef, "/", undef, MS_REC | MS_PRIVATE);

  # Opened before /usr/local/bin, /tmp or /run is covered: they may hold them.
  open(my $zfh, "<:raw", $zaro) or die "sandbox: $zaro: $!\n";
  sysopen(my $rfh, $repo, O_RDONLY | O_DIRECTORY) or die "sandbox: $repo: $!\n";

  # Everything the host has is read-only in here; fresh writable layers
  # follow over the places a test may write.
  my ($root, $attr) = ("/", pack("QQQQ", MOUNT_ATTR_RDONLY, 0, 0, 0));
  syscall(&SYS_mount_setattr, AT_FDCWD, $root, AT_RECURSIVE, $attr, length $attr) == 0
    or die "sandbox: cannot make the host's mounts read-only: $!\n";

  tmpfs("/usr/local/bin", "mode=0755");
  open(my $out, ">:raw", "/usr/local/bin/zaro") or die "sandbox: /usr/local/bin/zaro: $!\n";
  local $/;
  print $out scalar <$zfh> or die "sandbox: /usr/local/bin/zaro: $!\n";
  close $out or die "sandbox: /usr/local/bin/zaro: $!\n";
  chmod 0755, "/usr/local/bin/zaro";

  # Staging tmpfs for the overlays' upper layers; a second tmpfs covers it.
  my $stage = "/run/stage";
  tmpfs("/run", "mode=0755");
  for my $d (grep { -d $_ && !-l $_ } qw(/etc /var /root /home /opt /srv)) {
    make_path("$stage/upper$d", "$stage/work$d");
    mnt("overlay", $d, "overlay", 0, "lowerdir=$d,upperdir=$stage/upper$d,workdir=$stage/work$d");
  }

  # Fresh and empty: the program's directories, the unit directory (none of
  # the host's units or their enablement links boot in here) and the place
  # of the persistent journal, which would show the host's.
  for my $d (qw(/etc/zaro /var/lib/zaro /var/log/zaro /etc/systemd/nspawn /etc/sysctl.d
      /etc/systemd/system /var/log/journal)) {
    make_path($d);
    tmpfs($d, "mode=0755");
  }
  make_path("/var/lib/machines");
  tmpfs("/var/lib/machines", "mode=0700");
  tmpfs("/tmp", "mode=1777");

  make_path("$stage/dev");
  make_dev("$stage/dev", $loops);

  tmpfs("/run", "mode=0755", MS_NOSUID | MS_NODEV);
  make_path("/run/lock", "/run/user", "/run/zaro-sandbox");
  chmod 01777, "/run/lock";

  # The checkout, wherever it lives (a tmpfs above may have covered it), at
  # its own path and read-only.
  make_path($repo);
  mnt("/proc/self/fd/" . fileno($rfh), $repo, undef, MS_BIND);
  readonly_bind($repo);

  # systemd sets the hostname from /etc/hostname, which is the overlay's.
  write_file("/etc/hostname", "zaro-sandbox\n");
}

sub pid1 {
  my ($hostnet, $systemd, @masked) = @_;
  mnt("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  write_file("/proc/sys/kernel/hostname", "zaro-sandbox");
  # A sysfs of our own network namespace, read-only like nspawn's so udev and
  # friends stay off the host's devices.
  my $sys = "/sys";
  syscall(&SYS_umount2, $sys, MNT_DETACH) == 0 or die "sandbox: umount /sys: $!\n";
  mnt("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
  # Kernel tunables are global except the network ones, which are per
  # namespace - and the host's own when the network is shared.
  mnt("/proc/sys", "/proc/sys", undef, MS_BIND);
  mnt("/proc/sys/net", "/proc/sys/net", undef, MS_BIND) unless $hostnet;
  readonly_bind("/proc/sys", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  mnt("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  loopback_up() unless $hostnet;
  return unless $systemd;

  mnt("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, "nsdelegate");
  # Masks live in /run so a unit a test writes to /etc/systemd/system wins.
  my $units = "/run/systemd/system";
  make_path("$units/multi-user.target.wants", "/run/systemd/journald.conf.d");
  symlink "/dev/null", "$units/$_" or die "sandbox: mask $_: $!\n" for @masked;
  # No generator runs: they turn the host's fstab, init scripts, rc.local,
  # database clusters and disks into units, and cost a process each at
  # every boot and daemon-reload.
  make_path("/run/systemd/system-generators");
  my %gens = map { (split m{/})[-1] => 1 }
    glob "/etc/systemd/system-generators/* /usr/local/lib/systemd/system-generators/* " .
      "/usr/lib/systemd/system-generators/* /lib/systemd/system-generators/*";
  symlink "/dev/null", "/run/systemd/system-generators/$_" or die "sandbox: generator $_: $!\n"
    for sort keys %gens;
  symlink "/lib/systemd/system/systemd-machined.service",
    "$units/multi-user.target.wants/systemd-machined.service" or die "sandbox: machined: $!\n";
  # Marks the end of the boot for the launcher.
  write_file("$units/zaro-sandbox-booted.service",
    "[Unit]\nDescription=Sandbox boot finished\nAfter=multi-user.target\n" .
    "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/touch /run/zaro-sandbox/booted\n");
  symlink "../zaro-sandbox-booted.service", "$units/multi-user.target.wants/zaro-sandbox-booted.service"
    or die "sandbox: booted: $!\n";
  # The journal stays in the sandbox's /run and never reads the kernel's
  # log, which is the host's and every other sandbox's.
  write_file("/run/systemd/journald.conf.d/zaro-sandbox.conf",
    "[Journal]\nStorage=volatile\nReadKMsg=no\n");
  # Status output goes to a file instead of the host's console.
  write_file("/run/zaro-sandbox/console.log", "");
  write_file("/dev/console", "");
  mnt("/run/zaro-sandbox/console.log", "/dev/console", undef, MS_BIND);
}

# ip link set lo up, without a process for it.
sub loopback_up {
  socket(my $s, 2, 2, 0) or die "sandbox: socket: $!\n";    # AF_INET, SOCK_DGRAM
  my $ifr = pack("Z16 s x22", "lo", 0);
  ioctl($s, 0x8913, $ifr) or die "sandbox: lo: $!\n";       # SIOCGIFFLAGS
  my $flags = unpack("x16 s", $ifr);
  $ifr = pack("Z16 s x22", "lo", $flags | 1);                # IFF_UP
  ioctl($s, 0x8914, $ifr) or die "sandbox: lo up: $!\n";     # SIOCSIFFLAGS
}

# Detaches every loop device whose backing file is a file of this mount
# namespace: the kernel shows its path as seen from here, and the file at that
# path here is the very one (device and inode match). Files of other
# namespaces show paths that lead elsewhere or nowhere. A loop device still
# mounted somewhere detaches once that mount is gone.
sub release_loops {
  for my $sysdir (glob "/sys/block/loop*") {
    my ($n) = $sysdir =~ /loop(\d+)$/ or next;
    open(my $fh, "<", "$sysdir/loop/backing_file") or next;    # not attached
    my $file = <$fh> // next;
    chomp $file;
    my @st = stat $file or next;
    my $node = "/dev/loop$n";
    mknode($node, S_IFBLK | 0600, (7 << 8) | ($n & 0xff) | (($n & ~0xff) << 12), 0, 0) unless -b $node;
    sysopen(my $loop, $node, O_RDONLY) or next;
    my $info = "\0" x 232;                                      # struct loop_info64
    ioctl($loop, 0x4C05, $info) or next;                       # LOOP_GET_STATUS64
    my ($dev, $ino) = unpack("Q Q", $info);
    next unless $dev == $st[0] && $ino == $st[1];
    ioctl($loop, 0x4C01, 0) or warn "sandbox: cannot detach $node: $!\n";    # LOOP_CLR_FD
  }
}

# A cgroup stands empty, and so removable, from its creation until the
# sandbox joins it; so a cgroup younger than this is never judged stale. (A
# cgroup directory's mtime is never older than the directory itself.)
use constant STALE_AFTER => 60;

# The process PID started at START (clock ticks after boot) still runs.
sub process_alive {
  my ($pid, $start) = @_;
  open(my $fh, "<", "/proc/$pid/stat") or return 0;
  my $stat = <$fh> // return 0;
  $stat =~ s/^.*\) //s;
  return ((split ' ', $stat)[19] // "") eq $start;
}

# The guard that named its cgroups NAME holds LOCKS/NAME locked for as long
# as it lives: a lock every sandbox finds, whatever its own cgroups or PID
# namespace. Free or missing means the guard is gone; anything unsure, alive.
sub guard_alive {
  my ($locks, $name, $start, $pid) = @_;
  return 1 if process_alive($pid, $start);
  sysopen(my $fh, "$locks/$name", O_RDONLY) or return $! != ENOENT;
  return !flock($fh, LOCK_EX | LOCK_NB);
}

# rmdir of a cgroup tree, leaves first; a cgroup with processes stays.
sub remove_cgroup {
  my ($dir) = @_;
  if (opendir(my $dh, $dir)) {
    for my $n (readdir $dh) {
      next if $n eq "." || $n eq "..";
      remove_cgroup("$dir/$n") if -d "$dir/$n" && !-l _;
    }
  }
  rmdir $dir;
}

sub stale_cgroups {
  my ($locks, $own, @parents) = @_;
  my $now = time;
  my %alive;
  for my $parent (@parents) {
    opendir(my $dh, $parent) or next;
    for my $name (readdir $dh) {
      next if $name eq $own;
      my ($start, $pid) = $name =~ /^zaro-sandbox-(\d+)-(\d+)$/ or next;
      $alive{$name} //= guard_alive($locks, $name, $start, $pid);
      next if $alive{$name};
      my @st = lstat "$parent/$name" or next;
      remove_cgroup("$parent/$name") if $now - $st[9] >= STALE_AFTER;
    }
  }
  # The lock files of guards that are gone (killed before removing theirs).
  # A guard locks its file at once; the age covers that instant.
  opendir(my $dh, $locks) or return;
  for my $name (readdir $dh) {
    next if $name eq $own || $name !~ /^zaro-sandbox-\d+-\d+$/;
    sysopen(my $fh, "$locks/$name", O_RDONLY) or next;
    my @st = stat $fh or next;
    next if $now - $st[9] < STALE_AFTER || !flock($fh, LOCK_EX | LOCK_NB);
    unlink "$locks/$name";
  }
}

my $what = shift // "";
if ($what eq "view") { view(@ARGV) }
elsif ($what eq "pid1") { pid1(@ARGV) }
elsif ($what eq "release-loops") { release_loops() }
elsif ($what eq "stale-cgroups") { stale_cgroups(@ARGV) }
else {
  die "usage: setup.pl view ZARO REPO LOOPS | pid1 HOSTNET SYSTEMD UNIT... | release-loops" .
    " | stale-cgroups LOCKS OWN PARENT...\n";
}
