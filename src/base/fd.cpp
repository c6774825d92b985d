#include "base/fd.h"

#include <fcntl.h>

#include <cerrno>

namespace zaro {

UniqueDir UniqueDir::fromFd(int fd) noexcept {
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
        int err = errno;
        ::close(fd);
        errno = err;
        return {};
    }
    return UniqueDir(d);
}

}  // namespace zaro
