#include "storage/objects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::storage {
namespace {

size_t objectRead(int fd, char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) throw Error::wrap("cas put: copy", sysError("read", errno));
    }
}

// Whether a file made with mode 0600 loses bits to the umask, which only a
// chmod then puts back. Read once from /proc: umask() itself would change
// the mask for a moment under other threads.
bool umaskNarrowsOwner() {
    // A umask that cannot be read may narrow it: the chmod is the safe side.
    static const bool kNarrows = [] {
        std::optional<mode_t> mask = fs::currentUmask();
        return !mask || (*mask & 0600) != 0;
    }();
    return kNarrows;
}

// Where the file system has no O_TMPFILE, temporaries are named: a tag of
// this process and a counter keep the names apart without a random draw each.
std::string objectTemporaryName() {
    static const std::string kTag = crypto::hexEncode(crypto::randomBytes(8));
    static std::atomic<uint64_t> counter{0};
    return ".cas-put-" + kTag + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

char* objectBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kObjectBufSize]);
    return buf.get();
}

ObjectsDir::ObjectsDir(std::string path) : path_(std::move(path)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) err_ = errno;
}

UniqueFd ObjectsDir::createTemporary(int flags, std::string& tmpName) const {
    tmpName.clear();
    if (!fd_) {
        errno = err_;
        return UniqueFd();
    }
    if (!noTmpfile_.load(std::memory_order_relaxed)) {
        UniqueFd fd(::openat(fd_.get(), ".", O_TMPFILE | flags | O_CLOEXEC, 0600));
        if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
        noTmpfile_.store(true, std::memory_order_relaxed);
    }
    tmpName = objectTemporaryName();
    return UniqueFd(::openat(fd_.get(), tmpName.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

int ObjectsDir::nameTemporary(int fd, std::string& tmpName, const std::string& name) const {
    if (tmpName.empty()) {
        // Through /proc, which needs no capability, unlike AT_EMPTY_PATH
        // (tried when /proc is not there).
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        int rc = ::linkat(AT_FDCWD, self, fd_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) rc = ::linkat(fd, "", fd_.get(), name.c_str(), AT_EMPTY_PATH);
        return rc;
    }
    int rc = ::renameat2(fd_.get(), tmpName.c_str(), fd_.get(), name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
        // No RENAME_NOREPLACE here: a test, then a plain rename. Two writers
        // of one name write the same bytes.
        struct stat st;
        if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
        rc = ::renameat(fd_.get(), tmpName.c_str(), fd_.get(), name.c_str());
    }
    if (rc == 0) tmpName.clear();
    return rc;
}

NewObject::NewObject(const ObjectsDir& dir, bool hashed) : dir_(dir) {
    fd_ = dir_.createTemporary(O_WRONLY, tmpName_);
    if (!fd_) {
        int err = errno;
        std::string p = shown();
        tmpName_.clear();
        throw Error::wrap("cas put: create temp", pathError("open", p, err));
    }
    if (umaskNarrowsOwner()) ::fchmod(fd_.get(), 0600);
    if (hashed) hash_.emplace();
}

NewObject::~NewObject() {
    fd_.reset();
    if (!tmpName_.empty()) ::unlinkat(dir_.fd(), tmpName_.c_str(), 0);
}

std::string NewObject::shown() const { return tmpName_.empty() ? dir_.path() : dir_.path() + "/" + tmpName_; }

void NewObject::write(std::string_view data) {
    if (hash_) hash_->update(data);
    withContext<Error>("cas put: copy", [&] { fs::writeAll(fd_.get(), data, shown()); });
    size_ += static_cast<int64_t>(data.size());
}

// n zero bytes that stay a hole: hashed, skipped in the file.
void NewObject::hole(int64_t n) {
    if (hash_) {
        static const std::string kZeros(kObjectBufSize, '\0');
        for (int64_t left = n; left > 0;) {
            size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kObjectBufSize)));
            hash_->update(std::string_view(kZeros.data(), k));
            left -= static_cast<int64_t>(k);
        }
    }
    if (::lseek(fd_.get(), n, SEEK_CUR) < 0) throw Error::wrap("cas put: copy", pathError("seek", shown(), errno));
    size_ += n;
    holes_ = true;
}

// A regular file with holes, from its offset to its size: the data ranges
// are copied, the holes hashed as zeros and left unwritten. False when the
// file has no holes or cannot tell them (then the caller reads it plainly).
bool NewObject::copySparse(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Fewer blocks than the size needs: there are holes worth keeping.
    if (st.st_blocks * 512 >= st.st_size) return false;
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return false;
    const off_t end = st.st_size;
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return false;  // no SEEK_DATA here
    char* buf = objectBuffer();
    while (pos < end) {
        if (data < 0) data = end;  // ENXIO: nothing but a hole up to the end
        if (data > pos) hole(data - pos);
        if (data >= end) break;
        off_t holeAt = ::lseek(fd, data, SEEK_HOLE);
        if (holeAt < 0 || holeAt > end) holeAt = end;
        if (::lseek(fd, data, SEEK_SET) < 0) throw Error::wrap("cas put: copy", sysError("seek", errno));
        for (off_t at = data; at < holeAt;) {
            size_t want = static_cast<size_t>(std::min<off_t>(holeAt - at, static_cast<off_t>(kObjectBufSize)));
            size_t r = objectRead(fd, buf, want);
            if (r == 0) return true;  // shrank while read: store what was there
            write(std::string_view(buf, r));
            at += static_cast<off_t>(r);
        }
        pos = holeAt;
        if (pos >= end) break;
        data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0 && errno != ENXIO) throw Error::wrap("cas put: copy", sysError("seek", errno));
    }
    return true;
}

void NewObject::copyFrom(int fd) {
    if (copySparse(fd)) return;
    char* buf = objectBuffer();
    while (size_t r = objectRead(fd, buf, kObjectBufSize)) write(std::string_view(buf, r));
}

std::string NewObject::digest() { return hash_ ? hash_->finishHex() : std::string(); }

bool NewObject::place(const std::string& digest) {
    // Holes at the end are not written: the length is set instead.
    if (holes_ && ::ftruncate(fd_.get(), size_) != 0)
        throw Error::wrap("cas put: copy", pathError("truncate", shown(), errno));
    int rc = dir_.nameTemporary(fd_.get(), tmpName_, digest);
    if (rc != 0 && errno != EEXIST) {
        int err = errno;
        bool named = !tmpName_.empty();
        throw Error::wrap("cas put: rename",
                          pathError(named ? "rename" : "link", named ? shown() : dir_.path() + "/" + digest, err));
    }
    fd_.reset();
    return rc == 0;
}

}  // namespace zaro::storage
