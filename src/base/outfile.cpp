#include "base/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fdio.h"
#include "base/syserror.h"

namespace zaro::fs {

namespace {

constexpr const char* kTmpInfix = ".tmp-";

std::string tmpPrefix(const std::string& name) { return "." + name + kTmpInfix; }

}  // namespace

void removeKilledTemporaries(int dirFd, const std::string& base) {
    UniqueDir d = UniqueDir::fromFd(dirFd);
    if (!d.get()) return;
    const std::string prefix = tmpPrefix(base);
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
        UniqueFd fd(::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {}, named {};
        if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        // A writer keeps an flock on its temporary from before it has a name
        // until the rename: a lock taken here means its writer is gone.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Only the file locked here goes, not one put under that name since.
        if (::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev)
            ::unlinkat(dirFd, e->d_name, 0);
    }
}

OutputFile::OutputFile(const std::string& target, mode_t mode, Target check)
    : target_(target), mode_(mode), check_(check) {
    auto slash = target.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    name_ = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..")
        throw Error("refusing to write " + target + ": it names a directory, not a file");
    dirFd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd_) throw pathError("open", dir_, errno);
    if (check_ == Target::RegularOnly) checkTarget();
    removeKilledTemporaries(dirFd_.get(), name_);
    fd_.reset(::openat(dirFd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_) {
        // No O_TMPFILE on this file system: a named temporary from the start,
        // made exclusively, never through a link.
        for (int tries = 0;; ++tries) {
            std::string name = tmpPrefix(name_) + crypto::hexEncode(crypto::randomBytes(3));
            fd_.reset(::openat(dirFd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_) {
                tmpName_ = name;
                break;
            }
            if (errno != EEXIST || tries == 10) throw pathError("open", dir_ + "/" + name, errno);
        }
    }
    try {
        if (::flock(fd_.get(), LOCK_EX) != 0) throw pathError("lock", target_, errno);
        // Exactly the mode from the start, whatever the umask.
        if (::fchmod(fd_.get(), mode_) != 0) throw pathError("chmod", target_, errno);
    } catch (...) {
        if (!tmpName_.empty()) ::unlinkat(dirFd_.get(), tmpName_.c_str(), 0);
        throw;
    }
}

OutputFile::~OutputFile() {
    if (!tmpName_.empty()) ::unlinkat(dirFd_.get(), tmpName_.c_str(), 0);
}

void OutputFile::checkTarget() const {
    struct stat st {};
    if (::fstatat(dirFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw pathError("stat", target_, errno);
    }
    if (S_ISLNK(st.st_mode)) throw Error("refusing to write " + target_ + ": it is a symbolic link");
    if (!S_ISREG(st.st_mode)) throw Error("refusing to write " + target_ + ": it is not a regular file");
}

void OutputFile::write(std::string_view data) { writeAll(fd_.get(), data, target_); }

void OutputFile::commit() {
    if (::fchmod(fd_.get(), mode_) != 0) throw pathError("chmod", target_, errno);
    if (::fsync(fd_.get()) != 0) throw pathError("sync", target_, errno);
    if (check_ == Target::RegularOnly) checkTarget();
    if (tmpName_.empty()) {
        // linkat through /proc needs no capability, unlike AT_EMPTY_PATH.
        std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        for (int tries = 0;; ++tries) {
            std::string name = tmpPrefix(name_) + crypto::hexEncode(crypto::randomBytes(3));
            if (::linkat(AT_FDCWD, self.c_str(), dirFd_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                tmpName_ = name;
                break;
            }
            if (errno != EEXIST || tries == 10) throw pathError("link", dir_ + "/" + name, errno);
        }
    }
    // A link or file put at the name since the check is replaced, never written through.
    if (::renameat(dirFd_.get(), tmpName_.c_str(), dirFd_.get(), name_.c_str()) != 0)
        throw Error("rename " + dir_ + "/" + tmpName_ + " " + target_ + ": " + errnoText(errno));
    tmpName_.clear();
    ::fsync(dirFd_.get());
}

}  // namespace zaro::fs
