#pragma once
// What a child may do while it shares this process's memory (CLONE_VM), from
// its birth until it executes a program or ends: system calls, and plain
// stores to memory its parent set aside. No allocation, lock, exception or
// output, and no C library call that writes errno: errno is in the memory it
// shares, and a parent that runs on beside it (the supervisor of an exec's
// cgroup) reads errno in its own loops. So every call here returns -errno,
// as the kernel does, and leaves errno alone. All of it is as sound in a
// forked child.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace zaro::child {

namespace detail {

#if defined(__x86_64__)
// The syscall instruction itself: the C library's syscall() sets errno.
__attribute__((always_inline, no_sanitize("address", "undefined"))) inline long raw(long nr, long a = 0, long b = 0,
                                                                                    long c = 0, long d = 0,
                                                                                    long e = 0, long f = 0) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
}
#else
// Elsewhere through the C library, errno put back after: a parent running
// beside the child may still see it changed for that moment.
long raw(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);
#endif

template <typename T>
__attribute__((always_inline)) inline long word(T v) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) return reinterpret_cast<long>(v);
    else return static_cast<long>(v);
}

}  // namespace detail

// The system call `nr` with up to six arguments: its result, or -errno.
template <typename... Args>
__attribute__((always_inline, no_sanitize("address", "undefined"))) inline long sys(long nr, Args... args) {
    static_assert(sizeof...(Args) <= 6, "a system call takes at most six arguments");
    return detail::raw(nr, detail::word(args)...);
}

// Ends the child with `status`.
[[noreturn]] void end(int status);

// Every signal handled as `how` says (SIG_DFL or SIG_IGN), the C library's
// own real-time ones included, and none blocked.
void resetSignals(void (*how)(int));

// Ends the child with SIGKILL when the thread that started it ends. With a
// parent pid (above zero): -ESRCH when that parent is gone already (the
// child's parent is another by then). 0, or -errno.
int dieWithParent(pid_t parent);

// Every descriptor closed but 0, 1, 2 and those of `keep` (at most
// kMaxKept, in any order; negative entries are ignored). close_range where
// the kernel (and any seccomp filter) allows it; else each descriptor that
// /proc/self/fd lists, when that is the process's own proc; else every
// number below the hard limit of descriptors. 0, or -errno (-EINVAL for
// more than kMaxKept to keep).
inline constexpr std::size_t kMaxKept = 8;
int closeAllBut(std::initializer_list<int> keep);

// The directories a program's name is looked for in along a PATH value:
// the one rule of every search, the run helpers' on the host and an exec's
// inside a container. Its absolute entries, in order; an empty or relative
// entry names the working directory (inside a container, whatever its
// guest put there), where a planted file would hide the system's program,
// so it is skipped and the search goes on. An unset PATH (null) is the C
// library's default, /bin:/usr/bin. Nothing allocated: a child may use it.
class PathDirs {
public:
    __attribute__((no_sanitize("address", "undefined"))) explicit PathDirs(const char* path)
        : at_(path ? path : "/bin:/usr/bin") {}
    // The next directory (len bytes at dir, no terminating NUL); false at the end.
    bool next(const char*& dir, std::size_t& len);

private:
    const char* at_;
};

// Executes `file` as execvpe does: a name holding "/" as it is, else the
// first match in PathDirs(path), skipping entries that cannot hold it; a
// file the kernel cannot execute runs under /bin/sh, its arguments copied
// onto the stack (one pointer more than argv holds). Returns -errno only,
// on failure.
int execSearch(const char* file, char* const* argv, char* const* envp, const char* path);

// What a child sharing this process's memory is started with, by whoever
// starts one (the run helpers, an exec's supervisor of its cgroup).

// Its stack: whole pages, with one more below that nothing may touch, so a
// child that overruns it dies rather than writing our memory. Unmapped when
// this goes, which must be once the child has executed or ended.
class Stack {
public:
    explicit Stack(std::size_t bytes);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    bool ok() const { return base_ != nullptr; }
    char* top() const { return base_ + size_; }
    char* usable() const { return base_ + page_; }
    std::size_t usableSize() const { return size_ - page_; }

private:
    std::size_t page_ = 0, size_ = 0;
    char* base_ = nullptr;
};

// Every signal blocked in this thread while it lives, the mask before put
// back after: a child is born with it, so none of our handlers runs in it
// on our memory. Through the system call, which blocks the C library's own
// real-time signals too; its sigprocmask leaves those two open.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    uint64_t old_ = 0;
};

}  // namespace zaro::child
