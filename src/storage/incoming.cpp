/*
 * Takes in a stream of bytes, writing them to a temporary file while hashing them, and gives the
 * file its final name at commit. Each write passes the size limit and then a free-space check
 * before any byte is hashed or stored. The caller reads the digest after the last write and
 * commits if it is satisfied; a restart empties the file and resets the counters and hash for
 * another attempt.
 */
#include "storage/incoming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/size.h"
#include "base/syserror.h"

namespace zaro::storage {

IncomingFile::IncomingFile(const std::string& dir, mode_t mode, bool hashed)
    : dir_(dir), mode_(mode), hashed_(hashed) {
    fd_ = dir_.createTemporary(O_RDWR, tmpName_);
    if (!fd_) throw WriteError(pathError("create temp in", dir, errno).message());
    if (hashed_) hash_.emplace();
}

IncomingFile::~IncomingFile() {
    // A named temporary still there was never renamed: dropped, also when
    // another writer had put the same content in place first.
    fd_.reset();
    if (!tmpName_.empty()) ::unlinkat(dir_.fd(), tmpName_.c_str(), 0);
}

namespace {

// Free space is asked again after this much is written.
constexpr uint64_t kSpaceCheckStep = 4 << 20;

}  // namespace

// The tenth decides below 640 MiB and the hundredth above 6400 MiB: 100 MiB keeps 10 MiB, 2 GiB
// keeps 64 MiB, 100 GiB keeps 1 GiB.
uint64_t freeSpaceMargin(uint64_t totalBytes) {
    return std::min(std::max<uint64_t>(uint64_t(64) << 20, totalBytes / 100), totalBytes / 10);
}

void IncomingFile::reserve(size_t n) {
    if (size_ + n <= roomUpTo_) return;
    struct statvfs vfs {};
    if (::fstatvfs(fd_.get(), &vfs) != 0) throw WriteError(pathError("statvfs", dir_.path(), errno).message());
    const uint64_t total = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    if (total == 0) {  // a file system that states no size: nothing to keep free
        roomUpTo_ = UINT64_MAX;
        return;
    }
    const uint64_t avail = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t margin = freeSpaceMargin(total);
    // Both are unsigned, so subtracting without this test would wrap to a huge room when little is
    // free.
    const uint64_t room = avail > margin ? avail - margin : 0;
    if (room < n)
        throw WriteError("stopped at " + formatBytes(static_cast<int64_t>(size_)) + ": the file system of " +
                         dir_.path() + " has " + formatBytes(static_cast<int64_t>(avail)) + " free and keeps " +
                         formatBytes(static_cast<int64_t>(margin)) + " for other writers");
    // With ample room, a first write of 1 MiB sets this to 4 MiB, so the next three such writes
    // skip the statvfs call and the fifth asks again.
    roomUpTo_ = size_ + std::min(room, std::max<uint64_t>(n, kSpaceCheckStep));
}

void IncomingFile::write(std::string_view data) {
    // Compares against what is left instead of adding, so nothing overflows; a limit set below the
    // current size leaves zero.
    if (data.size() > limit_ - std::min(limit_, size_))
        throw WriteError("blob larger than " + formatBytes(static_cast<int64_t>(limit_)));
    reserve(data.size());
    if (hash_) hash_->update(data);
    size_ += data.size();
    while (!data.empty()) {
        ssize_t w = ::write(fd_.get(), data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            throw WriteError(pathError("write temp in", dir_.path(), errno).message());
        }
        data.remove_prefix(size_t(w));
    }
}

const std::string& IncomingFile::digest() {
    // The hasher is finished once and the text kept. Without hashing the result stays empty.
    if (digest_.empty() && hash_) digest_ = hash_->finishHex();
    return digest_;
}

void IncomingFile::restart() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
        throw WriteError(pathError("truncate temp in", dir_.path(), errno).message());
    size_ = 0;
    // Zero makes the next non-empty write measure free space afresh.
    roomUpTo_ = 0;
    digest_.clear();
    if (hashed_) hash_.emplace();
}

void IncomingFile::commit(const std::string& name) {
    std::string target = fs::join(dir_.path(), name);
    // Mode and content are settled before the name appears, so nobody finds a half-written object
    // under it.
    if (::fchmod(fd_.get(), mode_) != 0 || ::fsync(fd_.get()) != 0)
        throw WriteError(pathError("sync", target, errno).message());
    // Another writer put the same content there first.
    if (dir_.nameTemporary(fd_.get(), tmpName_, name) != 0 && errno != EEXIST)
        throw WriteError(pathError("link", target, errno).message());
}

}  // namespace zaro::storage
