#include "base/child.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace zaro::child {

#if !defined(__x86_64__)
namespace detail {
__attribute__((no_sanitize("address", "undefined"))) long raw(long nr, long a, long b, long c, long d, long e,
                                                              long f) {
    int saved = errno;
    long r = ::syscall(nr, a, b, c, d, e, f);
    if (r == -1) r = -errno;
    errno = saved;
    return r;
}
}  // namespace detail
#endif

namespace {

// The kernel's sigaction, which the C library's refuses for the real-time
// signals it keeps for itself.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// The descriptors to keep, sorted, without duplicates or the standard three.
struct Kept {
    unsigned fds[kMaxKept];
    std::size_t count = 0;

    __attribute__((no_sanitize("address", "undefined"))) bool has(long fd) const {
        for (std::size_t i = 0; i < count; ++i)
            if (fds[i] == fd) return true;
        return false;
    }
};

// close_range over every gap between the kept descriptors; false when the
// kernel refuses it (older than 5.9, or a seccomp filter).
__attribute__((no_sanitize("address", "undefined"))) bool closeRanges(const Kept& kept) {
    unsigned from = 3;
    for (std::size_t i = 0; i < kept.count; ++i) {
        if (kept.fds[i] > from && sys(SYS_close_range, from, kept.fds[i] - 1, 0) != 0) return false;
        from = kept.fds[i] + 1;
    }
    return sys(SYS_close_range, from, ~0u, 0) == 0;
}

// Closes what /proc/self/fd lists; false when that is not this process's own
// proc (not mounted, or a directory made to look like it, as a container's
// tree may hold), whose listing would leave descriptors open.
__attribute__((no_sanitize("address", "undefined"))) bool closeListed(const Kept& kept) {
    long dir = sys(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir < 0) return false;
    struct statfs fs {};
    if (sys(SYS_fstatfs, dir, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
        sys(SYS_close, dir);
        return false;
    }
    // Listed again from the start until a pass closes nothing, so an entry
    // that closing moved past is still met.
    alignas(8) char buf[4096];
    for (bool closed = true; closed;) {
        closed = false;
        if (sys(SYS_lseek, dir, 0, SEEK_SET) < 0) break;
        for (;;) {
            long n = sys(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct Entry {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const Entry* e = reinterpret_cast<const Entry*>(buf + at);
                at += e->reclen;
                const char* c = e->name;
                if (*c < '0' || *c > '9') continue;
                long fd = 0;
                for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
                if (fd < 3 || fd == dir || kept.has(fd)) continue;
                sys(SYS_close, fd);
                closed = true;
            }
        }
    }
    sys(SYS_close, dir);
    return true;
}

}  // namespace

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void end(int status) {
    for (;;) sys(SYS_exit_group, status);
}

__attribute__((no_sanitize("address", "undefined"))) void resetSignals(void (*how)(int)) {
    KernelSigaction act{how, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sys(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask);
    }
    uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

__attribute__((no_sanitize("address", "undefined"))) int dieWithParent(pid_t parent) {
    if (long rc = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0); rc != 0) return static_cast<int>(rc);
    // A parent that died just before the call above sent nothing.
    if (parent > 0 && sys(SYS_getppid) != parent) return -ESRCH;
    return 0;
}

__attribute__((no_sanitize("address", "undefined"))) int closeAllBut(std::initializer_list<int> keep) {
    // Sorted in place: nothing allocated.
    Kept kept;
    for (int fd : keep) {
        if (fd < 3 || kept.has(fd)) continue;
        if (kept.count == kMaxKept) return -EINVAL;
        std::size_t i = kept.count++;
        for (; i > 0 && kept.fds[i - 1] > unsigned(fd); --i) kept.fds[i] = kept.fds[i - 1];
        kept.fds[i] = unsigned(fd);
    }
    if (closeRanges(kept) || closeListed(kept)) return 0;
    // No proc of our own: every number a descriptor may have. The hard limit
    // bounds it; the soft one may have been lowered below descriptors held.
    struct {
        uint64_t cur, max;
    } limit{};
    if (long rc = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit); rc != 0) return static_cast<int>(rc);
    const uint64_t last = limit.max < uint64_t(INT_MAX) ? limit.max : uint64_t(INT_MAX);
    for (uint64_t fd = 3; fd < last; ++fd) {
        if (!kept.has(long(fd))) sys(SYS_close, fd);
    }
    return 0;
}

__attribute__((no_sanitize("address", "undefined"))) bool PathDirs::next(const char*& dir, std::size_t& len) {
    while (*at_) {
        const char* stop = at_;
        while (*stop && *stop != ':') ++stop;
        dir = at_;
        len = static_cast<std::size_t>(stop - at_);
        at_ = *stop ? stop + 1 : stop;
        if (len > 0 && *dir == '/') return true;
    }
    return false;
}

__attribute__((no_sanitize("address", "undefined"))) int execSearch(const char* file, char* const* argv,
                                                                    char* const* envp, const char* path) {
    // A file that is no executable the kernel knows is a shell script without its first line.
    auto run = [argv, envp](const char* at) -> long {
        long rc = sys(SYS_execve, at, argv, envp);
        if (rc != -ENOEXEC) return rc;
        std::size_t argc = 0;
        while (argv[argc]) ++argc;
        auto** shell = static_cast<const char**>(__builtin_alloca((argc + 2) * sizeof(char*)));
        shell[0] = "/bin/sh";
        shell[1] = at;
        for (std::size_t i = 1; i <= argc; ++i) shell[i + 1] = argv[i];
        sys(SYS_execve, shell[0], shell, envp);
        return -ENOEXEC;
    };
    std::size_t fileLen = 0;
    bool slash = false;
    for (; file[fileLen]; ++fileLen) slash = slash || file[fileLen] == '/';
    if (fileLen == 0) return -ENOENT;
    if (slash) return static_cast<int>(run(file));
    if (fileLen > NAME_MAX) return -ENAMETOOLONG;

    char at[PATH_MAX + NAME_MAX + 2];
    long last = -ENOENT;
    bool denied = false;
    PathDirs dirs(path);
    const char* dir = nullptr;
    std::size_t dirLen = 0;
    while (dirs.next(dir, dirLen)) {
        if (dirLen > PATH_MAX) continue;
        std::size_t n = 0;
        for (; n < dirLen; ++n) at[n] = dir[n];
        at[n++] = '/';
        for (std::size_t i = 0; i <= fileLen; ++i) at[n + i] = file[i];
        last = run(at);
        switch (last) {
            case -EACCES: denied = true; break;
            case -ENOENT:
            case -ESTALE:
            case -ENOTDIR:
            case -ENODEV:
            case -ETIMEDOUT: break;
            default: return static_cast<int>(last);
        }
    }
    return denied ? -EACCES : static_cast<int>(last);
}

Stack::Stack(std::size_t bytes) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (bytes + page_ - 1) / page_ * page_ + page_;
    void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                        -1, 0);
    if (base == MAP_FAILED) return;
    if (::mprotect(base, page_, PROT_NONE) != 0) {
        int err = errno;
        ::munmap(base, size_);
        errno = err;
        return;
    }
    base_ = static_cast<char*>(base);
}

Stack::~Stack() {
    int err = errno;
    if (base_) ::munmap(base_, size_);
    errno = err;
}

SignalsBlocked::SignalsBlocked() {
    uint64_t all = ~uint64_t(0);
    sys(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, sizeof all);
}

SignalsBlocked::~SignalsBlocked() { sys(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, sizeof old_); }

}  // namespace zaro::child
