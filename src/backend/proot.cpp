#include "backend/proot.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/staging.h"
#include "base/syserror.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/tree.h"
#include "base/treecopy.h"
#include "image/store.h"
#include "image/tools.h"
#include "unitctl/unitctl.h"
#include "validate/name.h"

namespace zaro::backend {

namespace {

constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

const std::vector<std::string>& searchList() {
    static const std::vector<std::string> kList = {"/data/local/tmp/proot", "/data/data/com.termux/files/usr/bin/proot"};
    return kList;
}

bool isFileNotDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

TimePoint toTimePoint(const time::Time& t) {
    if (t.isZero()) return {};
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(t.unixSec) +
                                                                       std::chrono::nanoseconds(t.nsec)));
}

// Reaps the process when it is our own child and has ended; else leaves it.
void reapIfOurs(int64_t pid) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
}

// The process and its group: proot runs as the leader of the session it was
// started in, and a signal to proot alone leaves the programs it traces
// running (it ignores SIGTERM, and its death does not end them).
void signalContainer(int64_t pid, int sig) {
    pid_t p = static_cast<pid_t>(pid);
    if (::getpgid(p) == p) {
        ::kill(-p, sig);
    } else {
        ::kill(p, sig);
    }
}

// Every process of a container, also one that left proot's session with
// setsid, lives in a cgroup of the container's own: a transient scope where
// systemd runs, else a cgroup made beside ours in the cgroup2 tree. Without
// either, the session and process group are all that stop can reach.
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
constexpr const char* kOwnCgroupParent = "/sys/fs/cgroup/zaro-proot";

bool systemdRuns() { return fs::isDir("/run/systemd/system") && exec::LookPath("systemd-run").has_value(); }

std::string scopeUnit(const std::string& name) { return "zaro-proot-" + name + ".scope"; }

std::string ownCgroup(const std::string& name) { return fs::join(kOwnCgroupParent, name); }

// The pids listed in a cgroup's cgroup.procs; empty when it is gone.
std::vector<pid_t> cgroupProcs(const std::string& dir) {
    std::vector<pid_t> pids;
    auto text = fs::readFileCappedIfExists(fs::join(dir, "cgroup.procs"), fs::kMaxKernelFile);
    if (!text) return pids;
    for (const auto& line : text::lines(*text))
        if (!line.empty()) pids.push_back(static_cast<pid_t>(std::atol(line.c_str())));
    return pids;
}

// Kills every process of the container's cgroup and waits (a few seconds
// at most) until none is left; a cgroup of our own is then removed.
void killContainerCgroup(const std::string& name) {
    using namespace std::chrono;
    std::string dir;
    if (systemdRuns()) {
        auto r = unitctl::showValue(scopeUnit(name), "ControlGroup");
        std::string cg = text::trimSpace(r.output);
        if (!r.ok() || cg.empty()) return;  // no such scope: nothing runs
        dir = fs::join(kCgroupRoot, cg);
        unitctl::systemctl({"kill", "--signal=SIGKILL", "--", scopeUnit(name)});
    } else {
        dir = ownCgroup(name);
        if (!fs::isDir(dir)) return;
        try {
            fs::writeFile(fs::join(dir, "cgroup.kill"), "1", 0644);
        } catch (const Error&) {
            // Kernels before 5.14: killed one by one below.
        }
    }
    auto deadline = steady_clock::now() + seconds(5);
    for (;;) {
        std::vector<pid_t> pids = cgroupProcs(dir);
        if (pids.empty() || steady_clock::now() > deadline) break;
        // Where cgroup.kill is missing (kernels before 5.14), one by one.
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, WNOHANG);
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (!systemdRuns()) ::rmdir(dir.c_str());
}

// The lock every read-change-write of a container's state holds. No lock
// when the container's directory is missing: reading the state then fails
// with its own message.
UniqueFd lockContainer(const std::string& dir) {
    if (!fs::isDir(dir)) return UniqueFd();
    return fs::lockFile(fs::join(dir, "state.lock"));
}

// Opens a host file for copying: it must be a regular file (a FIFO is never
// waited on, a directory never reaches the destination).
UniqueFd openRegular(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw pathError("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw pathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("open {}: not a regular file", path));
    return fd;
}

// copyIntoPlace: a regular file's content to `dst` through a
// temporary file renamed over it, so a failure leaves `dst` as it was. An
// existing destination keeps its mode; a new one gets the source's, less the
// file-creation mask. With `owner`, the copy is that guest's (uid, gid), and
// no set-id bit comes with it, as nothing in a guest's tree has one. A stop
// request that comes before the rename undoes it; one after it ends nothing.
void copyIntoPlace(int src, const std::string& srcShown, const std::string& dst, const std::string& dstShown,
                   std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt) {
    struct stat st {};
    if (::fstat(src, &st) != 0) throw pathError("stat", srcShown, errno);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("open {}: not a regular file", srcShown));
    struct stat old {};
    bool replacing = ::lstat(dst.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    mode_t mode = replacing ? old.st_mode : st.st_mode;
    if (owner) mode &= ~mode_t(S_ISUID | S_ISGID);
    StopRequests stop;
    withContext<Error>([&] { return fmt::format("copy {} → {}", srcShown, dstShown); }, [&] {
        fs::copyFileReplacing(src, dst, mode,
                              {.how = replacing ? fs::CopyMode::Exact : fs::CopyMode::LessUmask,
                               .srcName = srcShown,
                               .owner = owner,
                               .stop = &stop});
    });
    stop.done();
}

// `held` is the create's lock, which cp holds while it runs.
void copyDir(const std::string& src, const std::string& dst, int held) {
    withContext<Error>([&] { return "mkdir " + dst; }, [&] { fs::mkdirAll(dst, 0755); });
    exec::ExecOptions opts;
    opts.heldFd = held;
    auto r = exec::RunCommand("cp", {"-a", "--", src + "/.", dst}, opts);
    if (!r.ok()) throw Error(fmt::format("cp -a {} → {}: {}: {}", src, dst, text::trimSpace(r.output), *r.error));
}

// The parent directory part and the last component of a path inside the tree.
std::pair<std::string, std::string> splitTreePath(const std::string& path) {
    std::string clean = fs::clean("/" + path);
    auto slash = clean.rfind('/');
    return {clean.substr(0, slash + 1), clean.substr(slash + 1)};
}

std::string procFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Sets a directory's mode to `mode` unless it is that already.
void narrowMode(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw pathError("lstat", dir, errno);
    if (!S_ISDIR(st.st_mode)) throw pathError("open", dir, ENOTDIR);
    if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) throw pathError("chmod", dir, errno);
}

// One entry of a guest's tree made the guest's. The chown drops set-uid
// and executable set-gid bits itself; a set-gid bit without group execute
// would stay, so any left on a regular file goes here too.
void giveEntryToGuest(int dirfd, const std::string& name, const std::string& shown, const struct stat& st,
                      uint32_t uid, uint32_t gid) {
    if (::fchownat(dirfd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) throw pathError("chown", shown, errno);
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID)) == 0) return;
    // Only a regular file is opened: a node the guest put at the name since
    // (a device, a FIFO) is left as it is, never opened by the host.
    struct stat now {};
    UniqueFd fd = fs::openRegularAt(dirfd, name, O_RDONLY | O_NOFOLLOW, &now);
    if (!fd && (errno == ELOOP || errno == EISDIR || errno == ENXIO)) return;
    if (!fd) throw pathError("open", shown, errno);
    if ((now.st_mode & (S_ISUID | S_ISGID)) != 0 &&
        ::fchmod(fd.get(), now.st_mode & 01777) != 0) {
        throw pathError("chmod", shown, errno);
    }
}

// A container's directory as its guest needs it: root's, passable by the
// guest's own group alone; its root filesystem wholly the guest's, with no
// set-id bit left, so no program in it runs as another user. The whole tree
// every time, whoever owns its top (an image's top may be anyone's, its
// set-uid programs root's). Nothing on another file system is touched.
void giveToGuest(const std::string& dir, uint32_t uid, uint32_t gid) {
    std::string rootfs = fs::join(dir, "rootfs");
    struct stat top {};
    if (::lstat(rootfs.c_str(), &top) != 0) throw pathError("lstat", rootfs, errno);
    if (S_ISDIR(top.st_mode)) {
        // Each entry through its directory's descriptor: a directory swapped
        // for a link meanwhile sends no chown outside the tree.
        fs::walkAt(rootfs, [&](int dirfd, const std::string& name, const std::string& rel, const struct stat& st) {
            if (st.st_dev != top.st_dev) return false;
            giveEntryToGuest(dirfd, name, fs::join(rootfs, rel), st, uid, gid);
            return true;
        });
        if (::lchown(rootfs.c_str(), uid, gid) != 0) throw pathError("chown", rootfs, errno);
    }
    if (::chown(dir.c_str(), 0, gid) != 0) throw pathError("chown", dir, errno);
    narrowMode(dir, 0710);
}

}  // namespace

namespace proot {

// fchmodat2, newer than the system headers of some hosts: the same number
// on every architecture.
// The low 32 bits of a system call's second argument (ioctl's command).
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t kIoctlCommand = offsetof(seccomp_data, args) + sizeof(uint64_t);
#else
constexpr uint32_t kIoctlCommand = offsetof(seccomp_data, args) + sizeof(uint64_t) + sizeof(uint32_t);
#endif

#ifdef __NR_fchmodat2
constexpr uint32_t kNrFchmodat2 = __NR_fchmodat2;
#else
constexpr uint32_t kNrFchmodat2 = 452;
#endif

bool isDebootstrapImage(const std::string& image) {
    static const std::vector<std::string> kNames = {"debian", "ubuntu", "bookworm", "bullseye", "buster",
                                                   "jammy",  "focal",  "noble",    "mantic"};
    std::string dist = image.substr(0, image.find(':'));
    dist = text::toLower(dist.substr(dist.rfind('/') + 1));
    return std::find(kNames.begin(), kNames.end(), dist) != kNames.end();
}

bool isUbuntuSuite(const std::string& suite) {
    static const std::vector<std::string> kSuites = {"jammy", "focal",   "noble",  "mantic",
                                                    "lunar", "kinetic", "bionic", "xenial"};
    std::string s = text::toLower(suite);
    return std::find(kSuites.begin(), kSuites.end(), s) != kSuites.end();
}

DebootstrapPlan debootstrapPlan(const std::string& image) {
    auto colon = image.find(':');
    std::string dist = image.substr(0, colon);
    std::string suite = colon == std::string::npos ? "" : image.substr(colon + 1);
    // "library/ubuntu" is Ubuntu: the name is its last component, as for
    // telling whether debootstrap can make it at all.
    std::string family = text::toLower(dist.substr(dist.rfind('/') + 1));
    if (suite.empty()) {
        if (family == "debian") {
            suite = "bookworm";
        } else if (family == "ubuntu") {
            suite = "noble";
        } else {
            suite = dist.substr(dist.rfind('/') + 1);
        }
    }
    image::checkSuite(suite);
    const auto& mirrors = image::distroMirrors();
    bool ubuntu = family == "ubuntu" || isUbuntuSuite(suite);
    return {suite, mirrors.at(ubuntu ? "ubuntu" : "debian")};
}

bool olderKernel(const std::string& release, int major, int minor) {
    int a = 0, b = 0;
    if (std::sscanf(release.c_str(), "%d.%d", &a, &b) < 1) return false;
    return a < major || (a == major && b < minor);
}

std::vector<std::string> fixedArgs(const std::string& rootfs) {
    std::vector<std::string> args = {"-r", rootfs, "-0", "-w", "/"};
    // The guest sees at least 5.15.0. proot's emulation of an older release
    // than the real one breaks every stat in the guest on newer kernels (no
    // directory can be listed, no shared library loaded), so it is asked
    // for only where it raises the release.
    struct utsname u {};
    if (::uname(&u) == 0 && olderKernel(u.release, 5, 15)) {
        args.push_back("-k");
        args.push_back("5.15.0");
    }
    // The harmless character devices only: never the host's block devices,
    // its consoles or anything else a process could write the host through.
    for (const char* bind : {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom", "/dev/tty", "/dev/pts",
                             "/dev/ptmx", "/proc", "/sys", "/dev/urandom:/dev/random"}) {
        args.push_back("-b");
        args.push_back(bind);
    }
    return args;
}

const sock_fprog* guestSeccomp() {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the guest's seccomp filter knows no architecture here"
#endif
    static const std::vector<sock_filter> kCode = [] {
        const std::vector<uint32_t> refused = {
            __NR_openat2,           __NR_faccessat2,        kNrFchmodat2,        __NR_statx,
            __NR_name_to_handle_at, __NR_open_by_handle_at, __NR_execveat,       __NR_io_uring_setup,
            __NR_io_uring_enter,    __NR_io_uring_register,
        };
        // The ABI check, the number's load, the x32 check; ioctl's command
        // checked on a branch of its own; one comparison each for the
        // refused calls, then the answers. Jumps count from the next statement.
        const std::size_t ioctlChecks = 5;
        const std::size_t allow = 4 + ioctlChecks + refused.size();
        const std::size_t deny = allow + 1, refuse = allow + 2;
        auto jump = [](std::size_t at, std::size_t to) { return static_cast<uint8_t>(to - at - 1); };
        std::vector<sock_filter> c;
        c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, jump(1, deny)));
        c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        // x32's numbers carry this bit (none on other architectures).
        c.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, jump(3, deny), 0));
        // A guest shares the terminal of the exec that runs it: it may not
        // type into that terminal's input (TIOCSTI) or paste a console's
        // selection there (TIOCLINUX). The kernel reads the command as 32
        // bits, so only those are compared.
        c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, jump(4, 4 + ioctlChecks)));
        c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIoctlCommand));
        c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, jump(6, refuse), 0));
        c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, jump(7, refuse), 0));
        c.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        for (uint32_t nr : refused) c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, jump(c.size(), deny), 0));
        c.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        c.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
        c.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        return c;
    }();
    static const sock_fprog kProg{static_cast<unsigned short>(kCode.size()), const_cast<sock_filter*>(kCode.data())};
    return &kProg;
}

Entrypoint detectEntrypoint(const std::string& rootfs, const ProotConfig& config) {
    static const std::vector<Entrypoint> kCandidates = {
        {"/init", {}},
        {"/usr/sbin/nginx", {"-g", "daemon off; master_process off;"}},
        {"/docker-entrypoint.sh", {}},
        {"/usr/local/bin/python3", {}},
        {"/usr/bin/python3", {}},
    };
    Entrypoint chosen{"/bin/sh", {}};
    UniqueFd tree;
    try {
        tree = fs::openTree(rootfs);
    } catch (const Error&) {
        // Nothing to look through: the shell, as for a tree with none of the candidates.
        return chosen;
    }
    for (const auto& c : kCandidates) {
        // Links are read as the container reads them, never as host paths.
        UniqueFd node = fs::openInTree(tree.get(), c.program, O_PATH, true);
        struct stat st {};
        if (node && ::fstat(node.get(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            chosen = c;
            break;
        }
    }
    if (chosen.program == "/usr/sbin/nginx" && !config.Ports.empty()) {
        int64_t port = config.Ports.front().HostPort;
        std::string line = fmt::format(
            "sed -i 's/listen[[:space:]]*80;/listen {0};/g' /etc/nginx/conf.d/default.conf 2>/dev/null; "
            "sed -i 's/listen[[:space:]]*80;/listen {0};/g' /etc/nginx/nginx.conf 2>/dev/null; "
            "exec /usr/sbin/nginx -g 'daemon off; master_process off;'",
            port);
        return {"/bin/sh", {"-c", line}};
    }
    return chosen;
}

std::string tailLines(int fd, int64_t count, std::size_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw sysError("stat", errno);
    off_t end = st.st_size;
    off_t pos = end;
    int64_t seen = 0;
    std::string tail;  // the bytes from pos to end
    std::vector<char> buf(1 << 16);
    while (pos > 0) {
        size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(buf.size())));
        pos -= static_cast<off_t>(want);
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(fd, buf.data() + got, want - got, pos + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw sysError("read", errno);
            if (n == 0) throw Error("read: the file shrank while it was read");
            got += static_cast<size_t>(n);
        }
        // The count-th line feed from the end starts the answer.
        for (size_t i = want; i-- > 0;) {
            if (buf[i] == '\n' && ++seen == count) {
                tail.insert(0, buf.data() + i + 1, want - i - 1);
                return tail;
            }
        }
        tail.insert(0, buf.data(), want);
        if (tail.size() >= maxBytes) {
            // Memory follows what is shown, never the log's size.
            tail.erase(0, tail.size() - maxBytes);
            auto lineStart = tail.find('\n');
            if (lineStart != std::string::npos && lineStart + 1 < tail.size()) tail.erase(0, lineStart + 1);
            return tail;
        }
    }
    return tail;
}

bool processAlive(int64_t pid, const time::Time& startedAt) {
    if (pid <= 0 || pid > INT32_MAX || startedAt.isZero()) return false;
    std::string dir = "/proc/" + std::to_string(pid);
    auto stat = fs::readFileCappedIfExists(dir + "/stat", fs::kMaxKernelFile);
    if (!stat) return false;
    // Fields after the command name, which is in parentheses and may hold anything.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    auto fields = text::fields(stat->substr(close + 1));
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
    // Field 22 of the line, the start in clock ticks after boot; the
    // record's time is taken just after the start, and boot time is known
    // to the second only. Anything else (an environment entry, a name) can
    // be copied by any process, so the start time alone decides.
    long ticks = ::sysconf(_SC_CLK_TCK);
    auto procStat = fs::readFileCappedIfExists("/proc/stat", fs::kMaxKernelFile);
    int64_t boot = -1;
    if (procStat) {
        for (const auto& line : text::lines(*procStat)) {
            if (text::startsWith(line, "btime ")) boot = std::atoll(line.c_str() + 6);
        }
    }
    if (boot < 0 || ticks <= 0) return false;
    double started = static_cast<double>(boot) + std::strtod(fields[19].c_str(), nullptr) / static_cast<double>(ticks);
    double recorded = static_cast<double>(startedAt.unixSec) + startedAt.nsec / 1e9;
    return started >= recorded - 3 && started <= recorded + 1;
}

}  // namespace proot

std::string ProotBackend::findProot() const {
    if (!prootPath_.empty() && fs::exists(prootPath_)) return prootPath_;
    // Root runs a proot only root can change (its resolved path): HOME,
    // which sudo -E keeps, or a PATH entry may hold one a user could swap.
    auto take = [](const std::string& path) -> std::optional<std::string> {
        if (!exec::IsRoot()) return path;
        return exec::RootControlled(path);
    };
    if (auto found = exec::LookPath("proot", take)) return *found;
    std::vector<std::string> list = searchList();
    if (const char* home = ::getenv("HOME"); home && *home) list.push_back(fs::join(home, "proot"));
    for (const auto& path : list) {
        if (!isFileNotDir(path)) continue;
        if (auto taken = take(path)) return *taken;
    }
    return "";
}

bool ProotBackend::Available() { return !findProot().empty(); }

void ProotBackend::Init(const std::string& dataDir) {
    dataDir_ = dataDir;
    prootPath_ = findProot();
    for (const char* sub : {"containers", "images"}) {
        std::string dir = fs::join(dataDir_, sub);
        withContext<Error>([&] { return fmt::format("proot init: failed to create {}", dir); }, [&] {
            fs::mkdirAll(dir, 0755);
            if (!exec::IsRoot()) return;
            // Images hold trees as archives made them (set-id programs
            // included): root's alone. Containers are passed through by
            // their guests only; each container's directory lets in only
            // the guest's group.
            if (std::string(sub) == "images") fs::mkdirPrivate(dir);
            if (std::string(sub) == "containers") narrowMode(dir, 0711);
        });
    }
    if (exec::IsRoot()) moveSharedGuests();
}

void ProotBackend::moveSharedGuests() {
    // Once, where no list of guest ids was kept yet: an upgrade from the
    // versions whose guests all ran as the overflow user, whose containers'
    // directories that user could enter.
    proot::GuestIds ids = guestIds();
    if (ids.listed()) return;
    std::string base = fs::join(dataDir_, "containers");
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    for (const auto& name : names) {
        try {
            validate::WorkloadName(name);
            std::string dir = containerDir(name);
            UniqueFd lock = lockContainer(dir);
            ProotState state = readState(name);
            ProotConfig config = readConfig(name);
            if (config.UID != 0 || (state.Status == "running" && proot::processAlive(state.PID, state.StartedAt))) {
                continue;
            }
            recordOwnIds(name, config);
            giveToGuest(dir, config.UID, config.GID);
        } catch (const Error&) {
            // Not a container, or one that cannot be moved now: its next start moves it.
        }
    }
    ids.list();
}

void ProotBackend::recordOwnIds(const std::string& name, ProotConfig& config) {
    // Recorded before the tree is handed over: a move killed half-way takes
    // the same ids next time.
    uint32_t id = guestIds().allocate(name);
    config.UID = config.GID = id;
    writeConfig(config);
}

ProotBackend::GuestRun ProotBackend::guestRun(const char* step, const ProotConfig& config, const std::string& dir,
                                              int lifeline) const {
    if (prootPath_.empty()) throw Error(fmt::format("{}: proot binary not found — install proot or set PATH", step));
    proot::Launch launch;
    launch.rootfs = fs::join(dir, "rootfs");
    launch.scratch = fs::join(dir, "tmp");
    launch.proot = prootPath_;
    launch.volumes = config.Volumes;
    launch.lifeline = lifeline;
    // Started by anyone else, the guest is that user already.
    launch.confine = exec::IsRoot();
    std::vector<std::string> chain;
    if (launch.confine) {
        if (!proot::isGuestId(config.UID) || !proot::isGuestId(config.GID)) {
            throw Error(fmt::format("{}: container {} has no guest user of its own", step, text::quote(config.Name)));
        }
        launch.uid = config.UID;
        launch.gid = config.GID;
        auto unshare = exec::LookPath("unshare");
        if (!unshare) throw Error(fmt::format("{}: unshare (util-linux) is needed to run a guest", step));
        // A PID namespace of its own (the launcher, then proot, its init),
        // so no host process can be named, let alone signalled, and the
        // whole guest ends with it; a mount namespace the launcher makes
        // the tree the root of.
        chain = {*unshare, "--pid", "--fork", "--kill-child", "--mount", "--propagation", "private", "--"};
    }
    // Every binding is made before the guest runs, or the run fails naming
    // it: proot itself would only warn and leave the guest without it.
    for (const auto& v : config.Volumes) {
        bool absolute = text::startsWith(v.HostPath, "/");
        UniqueFd at(absolute ? ::open(v.HostPath.c_str(), O_PATH | O_CLOEXEC) : -1);
        if (!at) {
            throw Error(fmt::format("{}: volume {} for {} cannot be bound: {}", step, text::quote(v.HostPath),
                                    text::quote(v.ContainerPath), absolute ? errnoText(errno) : "not an absolute path"));
        }
    }
    launch.runtime = withContext<Error>(step, [&] { return proot::prootRuntime(prootPath_); });
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || !text::startsWith(self, "/") || !fs::exists(self)) {
        throw Error(fmt::format("{}: cannot find this program to launch the guest", step));
    }
    chain.push_back(self);
    auto words = proot::launcherArgs(launch);
    chain.insert(chain.end(), words.begin(), words.end());

    GuestRun run;
    run.chain = std::move(chain);
    std::string stage = proot::launcherStage();
    run.prootArgs = proot::fixedArgs(launch.confine ? "/" : launch.rootfs);
    for (std::size_t i = 0; i < config.Volumes.size(); ++i) {
        const auto& v = config.Volumes[i];
        std::string from = launch.confine ? fmt::format("{}/volumes/{}", stage, i) : v.HostPath;
        run.prootArgs.push_back("-b");
        run.prootArgs.push_back(from + ":" + v.ContainerPath);
    }
    run.scratch = launch.confine ? stage + "/tmp" : launch.scratch;
    return run;
}

proot::GuestIds ProotBackend::guestIds() const {
    std::string base = fs::join(dataDir_, "containers");
    auto cleared = std::make_shared<bool>(false);
    auto gone = [base, cleared](const std::string& name) {
        // What killed creates left goes first (a live create's staging
        // directory stays, its lock held): a create under way is not gone.
        if (!*cleared) fs::clearDeadCreations(base, validate::WorkloadName);
        *cleared = true;
        std::string dir = fs::join(base, name);
        return !fs::lexists(dir) && !fs::lexists(fs::stagingBeside(dir, "create"));
    };
    auto records = [base] {
        // Each container's config names its id; one whose config cannot be
        // read still shows it as the group of its directory.
        std::map<std::string, uint32_t> ids;
        std::error_code ec;
        std::filesystem::directory_iterator it(base, ec);
        if (ec == std::errc::no_such_file_or_directory) return ids;
        if (ec) throw Error::wrap("guest ids: read the containers", pathError("open", base, ec.value()));
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            std::string dir = fs::join(base, name);
            struct stat st {};
            if (text::startsWith(name, ".") || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            if (!validate::isWorkloadName(name)) continue;  // not a container's directory
            uint32_t id = 0;
            try {
                id = proot::decodeConfig(fs::readFileCapped(fs::join(dir, "config.yaml"), fs::kMaxConfigFile)).UID;
            } catch (const Error&) {
                if (proot::isGuestId(st.st_gid)) id = st.st_gid;
            }
            if (proot::isGuestId(id)) ids.emplace(name, id);
        }
        if (ec) throw Error::wrap("guest ids: read the containers", pathError("readdir", base, ec.value()));
        return ids;
    };
    return proot::GuestIds(dataDir_, gone, records, proot::guestIdsInUse);
}

void ProotBackend::endGuest(const char* step, const std::string& name) {
    if (!exec::IsRoot()) return;
    std::set<uint32_t> ids;
    try {
        ids.insert(readConfig(name).UID);
    } catch (const Error&) {
        // No record to read: the list still names its ids.
    }
    try {
        for (const auto& [id, holder] : guestIds().entries()) {
            if (holder == name) ids.insert(id);
        }
    } catch (const Error&) {
        // A damaged list: the record's id, which the rebuilt list keeps.
    }
    for (uint32_t id : ids) {
        if (proot::isGuestId(id) && !proot::endGuestProcesses(id)) {
            throw Error(fmt::format("{}: processes of container {} (guest id {}) are still running", step,
                                    text::quote(name), id));
        }
    }
}

void ProotBackend::checkOwnIds(const char* step, const std::string& name, const ProotConfig& config) {
    if (!exec::IsRoot() || !proot::isGuestId(config.UID)) return;
    for (uint32_t id : {config.UID, config.GID}) {
        if (!guestIds().claim(name, id)) {
            throw Error(fmt::format("{}: container {} records guest id {}, which is another container's", step,
                                    text::quote(name), id));
        }
    }
}

void ProotBackend::requireInit() const {
    if (dataDir_.empty()) throw Error("proot backend has no data directory (Init was not called)");
}

std::string ProotBackend::containerDir(const std::string& name) const {
    requireInit();
    validate::WorkloadName(name);
    return fs::join(dataDir_, "containers", name);
}

ProotState ProotBackend::readState(const std::string& name) const {
    std::string text = withContext<Error>([&] { return fmt::format("read state for {}", text::quote(name)); }, [&] {
        return fs::readFileCapped(fs::join(containerDir(name), "state.json"), fs::kMaxConfigFile);
    });
    ProotState state = withContext<Error>([&] { return fmt::format("parse state for {}", text::quote(name)); }, [&] {
        return proot::decodeState(text);
    });
    // The record is written back where it was read, whatever name it holds.
    state.Name = name;
    return state;
}

void ProotBackend::writeState(const ProotState& state, const std::string& dir) const {
    fs::writeFileAtomic(fs::join(dir.empty() ? containerDir(state.Name) : dir, "state.json"),
                        proot::encodeState(state), 0644);
}

ProotConfig ProotBackend::readConfig(const std::string& name) const {
    std::string text = withContext<Error>([&] { return fmt::format("read config for {}", text::quote(name)); }, [&] {
        return fs::readFileCapped(fs::join(containerDir(name), "config.yaml"), fs::kMaxConfigFile);
    });
    return withContext<Error>([&] { return fmt::format("parse config for {}", text::quote(name)); }, [&] {
        return proot::decodeConfig(text);
    });
}

void ProotBackend::writeConfig(const ProotConfig& config, const std::string& dir) const {
    fs::writeFileAtomic(fs::join(dir.empty() ? containerDir(config.Name) : dir, "config.yaml"),
                        proot::encodeConfig(config), 0644);
}

std::string ProotBackend::resolveImage(const std::string& image) const {
    requireInit();
    std::string base = fs::join(dataDir_, "images");
    std::string flat = image;
    std::replace_if(flat.begin(), flat.end(), [](char c) { return c == ':' || c == '/'; }, '_');
    std::vector<std::string> candidates = {fs::join(base, image), fs::join(base, flat)};
    for (const auto& dir : candidates) {
        if (dir == fs::clean(base) || !fs::isBeneath(base, dir)) {
            throw Error(fmt::format("invalid image reference {}: resolves outside {}", text::quote(image), base));
        }
    }
    for (const auto& dir : candidates) {
        // Links followed, it must still lie in the images directory.
        if (fs::isDir(dir)) return image::realPathIn(base, image, dir);
    }
    return "";
}

void ProotBackend::Create(const CreateOptions& opts) {
    std::string dir = containerDir(opts.Name);
    if (fs::lexists(dir)) throw Error(fmt::format("container {} already exists", text::quote(opts.Name)));
    // What fills the tree is settled before anything is made, so a bad image
    // or suite leaves nothing behind.
    std::string imageDir;
    std::optional<proot::DebootstrapPlan> plan;
    if (opts.RootFS.empty() && !opts.Image.empty()) {
        imageDir = resolveImage(opts.Image);
        if (imageDir.empty() && proot::isDebootstrapImage(opts.Image)) {
            plan = withContext<Error>("create: debootstrap failed", [&] { return proot::debootstrapPlan(opts.Image); });
        }
    }
    // Under the name's lock, asked again: one create of a name wins, and the
    // container appears only whole, its records written, in one rename (a
    // failed or killed create leaves nothing under the name).
    std::optional<fs::TreeCreation> creation;
    withContext<Error>([&] { return fmt::format("create: mkdir {}", dir); }, [&] {
        creation.emplace(fs::join(dataDir_, "containers"), opts.Name, validate::WorkloadName);
    });
    if (fs::lexists(dir)) throw Error(fmt::format("container {} already exists", text::quote(opts.Name)));
    const std::string& staging = creation->staging();
    std::string rootfs = fs::join(staging, "rootfs");
    // Root's alone until it is whole and the guest's: the image's set-uid
    // programs are root's while they are copied.
    withContext<Error>([&] { return fmt::format("create: mkdir {}", staging); }, [&] { fs::mkdirPrivate(staging); });
    for (const auto& sub : {rootfs, fs::join(staging, "logs")}) {
        withContext<Error>([&] { return fmt::format("create: mkdir {}", sub); }, [&] { fs::mkdirAll(sub, 0755); });
    }
    // The guest's own ids, taken once the staging directory shows the
    // create under way and given back when it fails. Under the name's lock,
    // with no container of the name, any id the name holds is a killed
    // create's, and taken again.
    std::optional<proot::GuestIds> ids;
    uint32_t guestId = 0;
    if (exec::IsRoot()) {
        ids.emplace(guestIds());
        guestId = withContext<Error>("create", [&] { return ids->allocate(opts.Name); });
    }
    try {
        createInStaging(opts, *creation, imageDir, plan, guestId);
    } catch (...) {
        if (ids) {
            try {
                ids->release(opts.Name);
            } catch (const Error&) {
                // Left to the name's next create, or taken back once every id is out.
            }
        }
        throw;
    }
    creation.reset();
    if (opts.Start) Start(opts.Name);
}

void ProotBackend::createInStaging(const CreateOptions& opts, fs::TreeCreation& creation, const std::string& imageDir,
                                   const std::optional<proot::DebootstrapPlan>& plan, uint32_t guestId) {
    std::string dir = containerDir(opts.Name);
    const std::string& staging = creation.staging();
    std::string rootfs = fs::join(staging, "rootfs");

    if (!opts.RootFS.empty()) {
        struct stat st {};
        if (::stat(opts.RootFS.c_str(), &st) != 0) {
            throw Error::wrap(fmt::format("create: rootfs path {} not found", text::quote(opts.RootFS)),
                              pathError("stat", opts.RootFS, errno));
        }
        if (!S_ISDIR(st.st_mode)) {
            throw Error(fmt::format("create: rootfs path {} is not a directory", text::quote(opts.RootFS)));
        }
        withContext<Error>("create: copy rootfs", [&] { copyDir(opts.RootFS, rootfs, creation.lockFd()); });
    } else if (!imageDir.empty()) {
        withContext<Error>("create: copy image rootfs", [&] { copyDir(imageDir, rootfs, creation.lockFd()); });
    } else if (plan) {
        withContext<Error>("create: debootstrap failed", [&] {
            std::string prog = exec::FindBinary("debootstrap");
            if (prog.find('/') == std::string::npos) {
                throw Error("debootstrap not found in PATH — install debootstrap to create base images");
            }
            // Bounded and ended with this command, as an image pull's.
            auto r = image::runTied(prog, image::debootstrapArgs(plan->suite, rootfs, plan->mirror),
                                    image::kDebootstrapTimeLimit, creation.lockFd());
            if (!r.ok()) throw Error(*r.error);
        });
    } else if (!opts.Image.empty()) {
        for (const char* sub : {"bin", "etc", "home", "root", "tmp", "usr/bin", "usr/sbin", "var/log"}) {
            std::error_code ec;
            std::filesystem::create_directories(fs::join(rootfs, sub), ec);
        }
    }

    ProotConfig config;
    config.Name = opts.Name;
    config.Image = opts.Image;
    config.RootFS = fs::join(dir, "rootfs");  // where it lives once moved into place
    config.Memory = opts.Memory;
    config.CPU = opts.CPU;
    config.Env = opts.Env;
    config.Ports = opts.Ports;
    config.Volumes = opts.Volumes;
    config.Network = opts.Network;
    config.UID = guestId;
    config.GID = guestId;
    withContext<Error>("create: write config", [&] { writeConfig(config, staging); });
    ProotState state;
    state.Name = opts.Name;
    state.Status = "created";
    state.CreatedAt = time::now();
    withContext<Error>("create: write state", [&] { writeState(state, staging); });
    if (exec::IsRoot()) {
        withContext<Error>("create: hand the tree to the guest", [&] { giveToGuest(staging, guestId, guestId); });
    }
    bool placed = withContext<Error>([&] { return fmt::format("create: mkdir {}", dir); }, [&] {
        return creation.publish();
    });
    if (!placed) throw Error(fmt::format("container {} already exists", text::quote(opts.Name)));
}

namespace {

// The scratch space of one container's proot processes (PROOT_TMP_DIR),
// `tmp` in its directory: the guest's alone, mode 0700, so no guest reads,
// squats or replaces what another's proot keeps there. The container's
// directory is root's, so nothing but root makes the entry.
std::string guestScratch(const std::string& dir, const ProotConfig& config) {
    std::string tmp = fs::join(dir, "tmp");
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) throw pathError("mkdir", tmp, errno);
    UniqueFd fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw pathError("open", tmp, errno);
    if (exec::IsRoot() && config.UID != 0 && ::fchown(fd.get(), config.UID, config.GID) != 0)
        throw pathError("chown", tmp, errno);
    if (::fchmod(fd.get(), 0700) != 0) throw pathError("chmod", tmp, errno);
    return tmp;
}

}  // namespace

void ProotBackend::Start(const std::string& name) {
    std::string dir = containerDir(name);
    UniqueFd lock = lockContainer(dir);
    ProotState state = withContext<Error>("start", [&] { return readState(name); });
    if (state.Status == "running") {
        if (state.PID > 0 && proot::processAlive(state.PID, state.StartedAt)) {
            throw Error(fmt::format("container {} is already running (pid {})", text::quote(name), state.PID));
        }
        state.Status = "stopped";
    }
    if (state.Status != "created" && state.Status != "stopped") {
        throw Error(fmt::format("container {} is in state {}, cannot start", text::quote(name),
                                text::quote(state.Status)));
    }
    ProotConfig config = withContext<Error>("start", [&] { return readConfig(name); });
    if (prootPath_.empty()) throw Error("start: proot binary not found — install proot or set PATH");

    std::string rootfs = fs::join(dir, "rootfs");
    auto entry = proot::detectEntrypoint(rootfs, config);
    // Leftovers of an earlier run (a guest that outlived a killed proot, or
    // anything else running with the guest's id) go first.
    killContainerCgroup(name);
    endGuest("start", name);
    if (exec::IsRoot() && config.UID == 0) {
        // Made by an older version, whose guests all ran as one user: given
        // ids of its own before it runs again.
        withContext<Error>("start: give the guest a user of its own", [&] { recordOwnIds(name, config); });
    }
    checkOwnIds("start", name, config);
    GuestRun run = guestRun("start", config, dir);
    std::vector<std::string> chain = run.chain;
    std::vector<std::string> args = run.prootArgs;
    args.push_back(entry.program);
    args.insert(args.end(), entry.args.begin(), entry.args.end());

    std::vector<std::string> env = {"HOME=/root",         kPath,
                                    "TERM=xterm",         "CONTAINER_NAME=" + name,
                                    "PROOT_NO_SECCOMP=1", "PROOT_TMP_DIR=" + run.scratch,
                                    "TMPDIR=" + run.scratch};
    env.insert(env.end(), config.Env.begin(), config.Env.end());
    for (const auto& p : config.Ports) env.push_back(fmt::format("PORT_{}={}", p.ContainerPort, p.HostPort));

    std::string logs = fs::join(dir, "logs");
    ::mkdir(logs.c_str(), 0755);
    std::string logPath = fs::join(logs, "current.log");
    UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!log) throw Error::wrap("start: open log file", pathError("open", logPath, errno));
    std::string header = fmt::format("[zaro] Container {} starting at {}\n[zaro] proot={}\n[zaro] rootfs={}\n"
                                     "[zaro] entrypoint={} {}\n",
                                     name, time::format(time::now(), time::Layout::RFC3339), prootPath_, rootfs,
                                     entry.program, text::join(entry.args, " "));
    if (::write(log.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        throw Error::wrap("start: open log file", pathError("write", logPath, errno));
    }
    if (exec::IsRoot()) {
        withContext<Error>("start: hand the tree to the guest", [&] { giveToGuest(dir, config.UID, config.GID); });
    }
    withContext<Error>("start", [&] { guestScratch(dir, config); });
    std::string program = chain.front();
    std::vector<std::string> prefix(chain.begin() + 1, chain.end());
    if (systemdRuns()) {
        // systemd-run makes the scope and then becomes the chain: the same pid.
        program = *exec::LookPath("systemd-run");
        prefix = {"--scope", "--quiet", "--collect", "--unit=" + scopeUnit(name), "--"};
        prefix.insert(prefix.end(), chain.begin(), chain.end());
    } else if (fs::isDir(kCgroupRoot) && fs::exists(fs::join(kCgroupRoot, "cgroup.procs"))) {
        std::string cg = ownCgroup(name);
        try {
            fs::mkdirAll(cg, 0755);
            // The shell joins the cgroup and becomes the chain, so nothing of
            // the container ever runs outside it; the words after it are data.
            program = "/bin/sh";
            prefix = {"-c", "echo $$ >\"$1\" && shift && exec \"$@\"", "zaro-proot", fs::join(cg, "cgroup.procs")};
            prefix.insert(prefix.end(), chain.begin(), chain.end());
        } catch (const Error&) {
            // No writable cgroup tree: the session and process group only.
        }
    }
    args.insert(args.begin(), prefix.begin(), prefix.end());
    int pid = withContext<Error>("start: exec proot", [&] {
        return exec::StartDetached(program, args, env, log.get(), proot::guestSeccomp());
    });
    log.reset();

    state.Status = "running";
    state.PID = pid;
    state.StartedAt = time::now();
    try {
        writeState(state);
    } catch (const Error& e) {
        signalContainer(pid, SIGKILL);
        reapIfOurs(pid);
        throw Error::wrap("start: write state", e);
    }

    // A process that cannot run (proot refused by the kernel, a broken
    // entry program) ends at once: see it end before saying it runs.
    using namespace std::chrono;
    auto deadline = steady_clock::now() + milliseconds(200);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (done != pid) return;
    state.Status = "stopped";
    state.PID = 0;
    state.StoppedAt = time::now();
    writeState(state);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : fmt::format("signal {}", WTERMSIG(status));
    throw Error(fmt::format("start: container {} ended at once ({}); see {}", text::quote(name), how, logPath));
}

void ProotBackend::stopLocked(const std::string& name, ProotState& state) {
    if (state.PID > 0 && proot::processAlive(state.PID, state.StartedAt)) {
        signalContainer(state.PID, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 50 && !ended; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            reapIfOurs(state.PID);
            ended = !proot::processAlive(state.PID, state.StartedAt);
        }
        if (!ended) {
            signalContainer(state.PID, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            reapIfOurs(state.PID);
        }
    }
    // What proot's session did not hold: a guest that called setsid.
    killContainerCgroup(name);
    state.Status = "stopped";
    state.PID = 0;
    state.StoppedAt = time::now();
    writeState(state);
}

void ProotBackend::Stop(const std::string& name) {
    UniqueFd lock = lockContainer(containerDir(name));
    ProotState state = withContext<Error>("stop", [&] { return readState(name); });
    if (state.Status != "running") {
        killContainerCgroup(name);
        endGuest("stop", name);
        return;
    }
    // A process that is not the container's own (its pid reused since) is
    // never signalled; the record just says stopped. The container's cgroup
    // holds only its own processes, which end either way, and so does every
    // process that runs with the guest's id (an exec's among them).
    stopLocked(name, state);
    endGuest("stop", name);
    if (!exec::IsRoot()) return;
    // One that ran as the user older versions gave every guest: moved to
    // ids of its own now that nothing of it runs.
    ProotConfig config = withContext<Error>("stop", [&] { return readConfig(name); });
    if (config.UID != 0) return;
    withContext<Error>("stop: give the guest a user of its own", [&] {
        recordOwnIds(name, config);
        giveToGuest(containerDir(name), config.UID, config.GID);
    });
}

void ProotBackend::Delete(const std::string& name, bool force) {
    std::string dir = containerDir(name);
    // The tree goes before its guest's ids, and only once nothing runs with
    // them: no new guest gets them while a file or a process of the old one
    // is left.
    auto remove = [&] {
        endGuest("delete", name);
        withContext<Error>([&] { return fmt::format("delete: remove {}", dir); }, [&] { fs::removeTree(dir); });
        if (exec::IsRoot()) withContext<Error>("delete: give back the guest ids", [&] { guestIds().release(name); });
    };
    // One create or delete of a name at a time: a delete that waited for
    // another finds nothing, instead of a state lock in a removed tree.
    std::string base = fs::join(dataDir_, "containers");
    UniqueFd nameLock;
    if (fs::isDir(base)) nameLock = fs::lockTreeName(base, name, validate::WorkloadName);
    UniqueFd lock = lockContainer(dir);
    ProotState state;
    try {
        state = readState(name);
    } catch (const Error& e) {
        if (!fs::lexists(dir)) throw Error(fmt::format("container {} not found", text::quote(name)));
        if (!force) {
            throw Error::wrap(fmt::format("delete: cannot read state for {} (use --force)", text::quote(name)), e);
        }
        killContainerCgroup(name);
        remove();
        lock.reset();
        fs::dropTreeNameLock(base, name, nameLock);
        return;
    }
    if (state.Status == "running" && proot::processAlive(state.PID, state.StartedAt)) {
        if (!force) throw Error(fmt::format("container {} is running — stop it first or use --force", text::quote(name)));
        try {
            stopLocked(name, state);
        } catch (const Error&) {
            if (proot::processAlive(state.PID, state.StartedAt)) {
                signalContainer(state.PID, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }
    killContainerCgroup(name);
    remove();
    lock.reset();
    fs::dropTreeNameLock(base, name, nameLock);
}

void ProotBackend::Exec(const std::string& name, const ExecOptions& opts) {
    ProotState state = withContext<Error>("exec", [&] { return readState(name); });
    if (state.Status != "running" || !proot::processAlive(state.PID, state.StartedAt)) {
        throw Error(fmt::format("container {} is not running", text::quote(name)));
    }
    std::vector<std::string> command = opts.Command;
    if (command.empty()) command = {"/bin/sh"};
    // proot reads options up to the first other word and knows no "--".
    if (text::startsWith(command[0], "-")) {
        throw Error(fmt::format("exec: command {} must not begin with '-'", text::quote(command[0])));
    }
    ProotConfig config = withContext<Error>("exec", [&] { return readConfig(name); });
    if (exec::IsRoot() && config.UID == 0) {
        throw Error(fmt::format("exec: container {} runs as the user older versions gave every guest — stop and start "
                                "it to give it a user of its own",
                                text::quote(name)));
    }
    checkOwnIds("exec", name, config);
    std::string dir = containerDir(name);
    // The launcher's lifeline: its read end goes to the launcher, its write
    // end stays in this process alone (close-on-exec), so the launcher sees
    // this command's end whenever it comes, also while its change of user
    // has cleared its parent-death signal.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw sysError("exec: pipe", errno);
    UniqueFd lifeRead(ends[0]), lifeWrite(ends[1]);
    GuestRun guest = guestRun("exec", config, dir, proot::kLifelineFd);
    std::vector<std::string> args = guest.prootArgs;
    args.insert(args.end(), command.begin(), command.end());
    withContext<Error>("exec", [&] { return guestScratch(dir, config); });
    exec::ExecOptions run;
    run.replaceEnv = true;
    run.env = {"HOME=/root", kPath, "TERM=xterm", "CONTAINER_NAME=" + name, "PROOT_NO_SECCOMP=1",
               "PROOT_TMP_DIR=" + guest.scratch};
    run.env.insert(run.env.end(), config.Env.begin(), config.Env.end());
    run.env.insert(run.env.end(), opts.Env.begin(), opts.Env.end());
    run.seccomp = proot::guestSeccomp();
    run.heldFd = lifeRead.get();
    const std::vector<std::string>& chain = guest.chain;
    args.insert(args.begin(), chain.begin() + 1, chain.end());
    auto r = exec::RunCommandWithOutput(chain.front(), args, run);
    if (!r.ok()) throw Error(*r.error);
}

std::string ProotBackend::Logs(const std::string& name, const LogOptions& opts) {
    std::string path = fs::join(containerDir(name), "logs", "current.log");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return "[No logs available]";
        throw Error::wrap(fmt::format("logs: read {}", path), pathError("open", path, errno));
    }
    return withContext<Error>([&] { return fmt::format("logs: read {}", path); }, [&] {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw pathError("stat", path, errno);
        if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
        return proot::tailLines(fd.get(), opts.Tail > 0 ? opts.Tail : proot::kDefaultLogLines);
    });
}

void ProotBackend::CopyToContainer(const std::string& name, const std::string& hostPath,
                                   const std::string& containerPath) {
    std::string dir = containerDir(name);
    if (!fs::lexists(dir)) throw Error(fmt::format("container {} not found", text::quote(name)));
    UniqueFd source = openRegular(hostPath);
    auto [parent, last] = splitTreePath(containerPath);
    if (last.empty()) throw Error(fmt::format("copy-to: {} names no file", text::quote(containerPath)));
    // What is copied into a guest of its own is the guest's, as what it
    // writes itself: the owner it sees as root.
    std::optional<std::pair<uid_t, gid_t>> owner;
    if (exec::IsRoot()) {
        ProotConfig config = withContext<Error>("copy-to", [&] { return readConfig(name); });
        if (proot::isGuestId(config.UID)) owner.emplace(config.UID, config.GID);
    }
    UniqueFd at;
    try {
        // Made and resolved beneath rootfs: ".." and links stay inside it.
        at = fs::makeDirInTree(fs::openTree(fs::join(dir, "rootfs")).get(), parent,
                               [&](int parentFd, const std::string& made) {
                                   if (owner && ::fchownat(parentFd, made.c_str(), owner->first, owner->second,
                                                           AT_SYMLINK_NOFOLLOW) != 0) {
                                       throw pathError("chown", made, errno);
                                   }
                               });
    } catch (const Error& e) {
        throw Error::wrap("copy-to: mkdir", e);
    }
    copyIntoPlace(source.get(), hostPath, fs::join(procFd(at.get()), last), fs::join(dir, "rootfs", parent, last),
                  owner);
}

void ProotBackend::CopyFromContainer(const std::string& name, const std::string& containerPath,
                                     const std::string& hostPath) {
    std::string dir = containerDir(name);
    if (!fs::lexists(dir)) throw Error(fmt::format("container {} not found", text::quote(name)));
    std::string clean = fs::clean("/" + containerPath);
    std::string shown = fs::join(dir, "rootfs", clean);
    UniqueFd tree = fs::openTree(fs::join(dir, "rootfs"));
    // Links are read inside the tree, the last one too, as the guest opens the file.
    UniqueFd node = fs::openInTree(tree.get(), containerPath, O_PATH, true);
    if (!node) throw pathError("open", shown, errno);
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) throw pathError("stat", shown, errno);
    if (S_ISDIR(st.st_mode)) throw Error(fmt::format("open {}: not a regular file", shown));
    std::string parent = fs::clean(hostPath);
    auto slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
    withContext<Error>("copy-from: mkdir", [&] { fs::mkdirAll(parent, 0755); });
    // The destination names a file, as it always has with this backend.
    if (fs::isDir(hostPath))
        throw Error(fmt::format("copy {} → {}: refusing to write {}: it names a directory, not a file", shown, hostPath,
                                hostPath));
    // The tree copy the systemd-nspawn backend's copies go through: what the
    // guest made arrives as no device node, FIFO, set-id bit or capability,
    // each left out with a warning. What it makes is the caller's, as a
    // write of its own would make it: a file it replaces keeps its owner
    // and mode, a new one is the caller's, so no host file it lands on
    // becomes the guest's to change.
    fs::CopyOptions options;
    options.report = [](const std::string& line) { terminal::err() << "Warning: " << line << "\n"; };
    options.owner = fs::CopyOwner::Caller;
    // Without root, the records of copies stay where the caller may write.
    if (!exec::IsRoot()) options.recordDir = fs::join(dataDir_, "copies");
    withContext<Error>([&] { return fmt::format("copy {} → {}", shown, hostPath); },
                       [&] { fs::copyOutOfTree(node.get(), fs::baseName(clean), hostPath, options); });
}

std::vector<ContainerInfo> ProotBackend::List() {
    requireInit();
    std::string base = fs::join(dataDir_, "containers");
    // What killed creates left goes first; their dot names are never listed.
    fs::clearDeadCreations(base, validate::WorkloadName);
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(base, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) throw Error::wrap("list: read containers dir", pathError("open", base, ec.value()));
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (!text::startsWith(n, ".")) names.push_back(n);
    }
    if (ec) throw Error::wrap("list: read containers dir", pathError("readdir", base, ec.value()));
    std::sort(names.begin(), names.end());
    std::vector<ContainerInfo> out;
    for (const auto& n : names) {
        struct stat st {};
        if (::lstat(fs::join(base, n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        try {
            out.push_back(*Inspect(n));
        } catch (const Error&) {
            // An unreadable container is left out of the list, as it cannot be shown.
        }
    }
    return out;
}

std::unique_ptr<ContainerInfo> ProotBackend::Inspect(const std::string& name) {
    std::string dir = containerDir(name);
    ProotState state;
    ProotConfig config;
    withContext<Error>("inspect", [&] {
        state = readState(name);
        config = readConfig(name);
    });
    auto stale = [&](const ProotState& s) {
        return s.Status == "running" && s.PID > 0 && !proot::processAlive(s.PID, s.StartedAt);
    };
    if (stale(state)) {
        state.Status = "stopped";
        state.PID = 0;
        // Recorded under the lock, from a fresh read; a reader that may not
        // write (not root) still reports what it saw.
        try {
            UniqueFd lock = lockContainer(dir);
            ProotState now = readState(name);
            if (stale(now)) {
                now.Status = "stopped";
                now.PID = 0;
                now.StoppedAt = time::now();
                writeState(now);
            }
        } catch (const Error&) {
            // Correcting a stale record is best effort: the info below is built from what was read.
        }
    }
    auto info = std::make_unique<ContainerInfo>();
    info->Name = name;
    info->Image = config.Image;
    info->RootFS = config.RootFS;
    info->Memory = config.Memory;
    info->CPU = config.CPU;
    info->Status = state.Status;
    info->PID = state.PID;
    info->CreatedAt = toTimePoint(state.CreatedAt);
    info->StartedAt = toTimePoint(state.StartedAt);
    info->IPAddress = "-";
    info->OS = "-";
    try {
        auto release =
            fs::readTreeFile(fs::openTree(fs::join(dir, "rootfs")).get(), "etc/os-release", image::kMaxOsReleaseBytes);
        for (const auto& line : release ? text::lines(*release) : std::vector<std::string>{}) {
            if (line.size() > 64 * 1024) break;
            if (text::startsWith(line, "PRETTY_NAME=")) {
                info->OS = text::trim(line.substr(12), "\"");
                break;
            }
        }
    } catch (const Error&) {
        // No readable os-release: the OS is shown as "-".
    }
    return info;
}

}  // namespace zaro::backend
