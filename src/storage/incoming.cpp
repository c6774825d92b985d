#include "storage/incoming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/size.h"
#include "base/syserror.h"

namespace zaro::storage {

IncomingFile::IncomingFile(const std::string& dir, mode_t mode, bool hashed)
    : dir_(dir), mode_(mode), hashed_(hashed) {
    fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_ && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        tmpPath_ = fs::join(dir, ".cas-put-" + crypto::hexEncode(crypto::randomBytes(8)));
        fd_.reset(::open(tmpPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_) tmpPath_.clear();
    }
    if (!fd_) throw WriteError(pathError("create temp in", dir, errno).message());
    if (hashed_) hash_.emplace();
}

IncomingFile::~IncomingFile() {
    fd_.reset();
    if (!committed_ && !tmpPath_.empty()) ::unlink(tmpPath_.c_str());
}

void IncomingFile::write(std::string_view data) {
    if (data.size() > limit_ - std::min(limit_, size_))
        throw WriteError("blob larger than " + formatBytes(static_cast<int64_t>(limit_)));
    if (hash_) hash_->update(data);
    size_ += data.size();
    while (!data.empty()) {
        ssize_t w = ::write(fd_.get(), data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            throw WriteError(pathError("write temp in", dir_, errno).message());
        }
        data.remove_prefix(size_t(w));
    }
}

const std::string& IncomingFile::digest() {
    if (digest_.empty() && hash_) digest_ = hash_->finishHex();
    return digest_;
}

void IncomingFile::restart() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
        throw WriteError(pathError("truncate temp in", dir_, errno).message());
    size_ = 0;
    digest_.clear();
    if (hashed_) hash_.emplace();
}

void IncomingFile::commit(const std::string& name) {
    std::string target = fs::join(dir_, name);
    if (::fchmod(fd_.get(), mode_) != 0 || ::fsync(fd_.get()) != 0)
        throw WriteError(pathError("sync", target, errno).message());
    int rc;
    if (tmpPath_.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        rc = ::renameat2(AT_FDCWD, tmpPath_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc == 0) tmpPath_.clear();
    }
    // Another writer put the same content there first.
    if (rc != 0 && errno != EEXIST) throw WriteError(pathError("link", target, errno).message());
    committed_ = true;
}

}  // namespace zaro::storage
