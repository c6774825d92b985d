/*
 * Wraps directory streams and process descriptors in owning types, reporting failure through an
 * empty result or false plus errno.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include <cerrno>

namespace zaro {

UniqueDir UniqueDir::fromFd(int fd) noexcept {
    // The duplicate shares fd's read position, so reading the stream moves both.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return {};
    DIR* d = ::fdopendir(dup);
    if (!d) {
        int err = errno;
        ::close(dup);
        errno = err;
        return {};
    }
    return UniqueDir(d);
}

UniqueDir UniqueDir::open(const char* path) noexcept {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // close may overwrite errno, so fdopendir's reason is saved across it.
        int err = errno;
        ::close(fd);
        errno = err;
        return {};
    }
    return UniqueDir(d);
}

// A failed call's -1 becomes an empty UniqueFd.
UniqueFd openPidfd(pid_t pid) noexcept { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool signalPidfd(const UniqueFd& pidfd, int sig) noexcept {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

}  // namespace zaro
