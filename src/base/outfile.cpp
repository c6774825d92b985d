#include "base/outfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/error.h"
#include "base/fdio.h"
#include "base/syserror.h"

namespace zaro::fs {

OutputFile::OutputFile(const std::string& target, mode_t mode, Target check, Place place)
    : target_(target), mode_(mode), check_(check), place_(place) {
    auto slash = target.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    name_ = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..")
        throw Error("refusing to write " + target + ": it names a directory, not a file");
    if (name_.size() > NAME_MAX) throw pathError("open", target, ENAMETOOLONG);
    dirFd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd_) throw pathError("open", target, errno);
    makeNew();
}

OutputFile::OutputFile(int dirFd, const std::string& name, const std::string& target, mode_t mode, Target check,
                       Place place)
    : target_(target), name_(name), mode_(mode), check_(check), place_(place) {
    auto slash = target.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos)
        throw Error("refusing to write " + target + ": it names no file of the directory");
    dirFd_.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dirFd_) throw pathError("open", target, errno);
    makeNew();
}

void OutputFile::makeNew() {
    if (check_ == Target::RegularOnly) checkTarget();
    if (place_ == Place::Settled) removeStaleTemporaries(dirFd_.get(), name_);
    fd_.reset(::openat(dirFd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // No O_TMPFILE on this file system: a named temporary from the start,
    // made exclusively (and locked), never through a link.
    if (!fd_) tmpName_ = nameTemporary(dirFd_.get(), name_, target_, fd_);
    try {
        // Exactly the mode from the start, whatever the umask; set-id bits
        // only at commit, so no set-id file ever holds half its data.
        if (::fchmod(fd_.get(), mode_ & ~mode_t(S_ISUID | S_ISGID)) != 0) throw pathError("chmod", target_, errno);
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
    const bool sync = place_ == Place::Settled;
    if (sync && ::fsync(fd_.get()) != 0) throw pathError("sync", target_, errno);
    if (check_ == Target::RegularOnly) checkTarget();
    if (tmpName_.empty()) {
        // A free name takes the whole file at once: no temporary name, no rename.
        if (linkNameless(fd_.get(), dirFd_.get(), name_) == 0) {
            if (sync) ::fsync(dirFd_.get());
            return;
        }
        if (errno != EEXIST && errno != ENOENT && errno != EPERM) throw pathError("link", target_, errno);
        // Locked before it has a name: a sweeper never takes it for a dead writer's.
        if (::flock(fd_.get(), LOCK_EX) != 0) throw pathError("lock", target_, errno);
        tmpName_ = nameTemporary(dirFd_.get(), name_, target_, fd_);
    }
    // A link or file put at the name since the check is replaced, never written through.
    if (::renameat(dirFd_.get(), tmpName_.c_str(), dirFd_.get(), name_.c_str()) != 0)
        throw pathError("rename", target_, errno);
    tmpName_.clear();
    if (sync) ::fsync(dirFd_.get());
}

}  // namespace zaro::fs
