#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/outfile.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::archive {

namespace {

struct ReadCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadCloser>;

Error memberError(const std::string& name, const std::string& why) { return Error(text::quote(name) + ": " + why); }

constexpr size_t kArchiveNameMax = 255;
// What the temporary name of a member being unpacked holds, before "<pid>-<n>".
constexpr const char* kTempMark = ".tmp-unpack-";
constexpr size_t kArchivePathMax = 4095;

// A gzip file inflated by zlib, which checks every member's trailer (CRC-32
// and length): a damaged archive fails instead of unpacking wrong bytes.
// Several members follow each other as gzip allows; after the last one only
// zero bytes (padding) may follow.
class GzipStream {
public:
    explicit GzipStream(int fd) : fd_(fd), in_(kChunk), out_(kChunk) {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) throw Error("gzip: cannot start the decompressor");
    }
    ~GzipStream() { inflateEnd(&z_); }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // The next plain bytes; empty only once the whole file has been read and
    // checked. Throws zaro::Error on damage.
    std::string_view read() {
        for (;;) {
            if (done_) return {};
            if (between_) {
                if (z_.avail_in == 0 && !fill()) {
                    done_ = true;
                    return {};
                }
                if (z_.next_in[0] == 0) {
                    zeroTail();
                    done_ = true;
                    return {};
                }
                if (z_.next_in[0] != 0x1f) throw Error("gzip: data after the compressed stream (the archive is damaged)");
                if (inflateReset(&z_) != Z_OK) throw Error("gzip: cannot restart the decompressor");
                between_ = false;
            }
            if (z_.avail_in == 0) fill();
            z_.next_out = out_.data();
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            size_t got = out_.size() - z_.avail_out;
            if (rc == Z_STREAM_END) {
                between_ = true;
            } else if (rc == Z_BUF_ERROR) {
                // No progress: the input ran out inside a member.
                if (eof_ || z_.avail_in > 0) {
                    throw Error("gzip: unexpected end of the compressed data (the archive is cut short)");
                }
            } else if (rc != Z_OK) {
                throw Error(std::string("gzip: ") + (z_.msg ? z_.msg : "damaged data") + " (the archive is damaged)");
            }
            if (got > 0) return {reinterpret_cast<const char*>(out_.data()), got};
        }
    }

private:
    static constexpr size_t kChunk = 64 * 1024;  // in and out: both stay in the cache

    bool fill() {
        if (eof_) return false;
        for (;;) {
            ssize_t n = ::read(fd_, in_.data(), in_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw sysError("read", errno);
            if (n == 0) {
                eof_ = true;
                return false;
            }
            z_.next_in = in_.data();
            z_.avail_in = static_cast<uInt>(n);
            return true;
        }
    }

    void zeroTail() {
        do {
            for (uInt i = 0; i < z_.avail_in; ++i) {
                if (z_.next_in[i] != 0) throw Error("gzip: data after the compressed stream (the archive is damaged)");
            }
            z_.avail_in = 0;
        } while (fill());
    }

    int fd_;
    std::vector<unsigned char> in_, out_;
    z_stream z_{};
    bool eof_ = false, between_ = true, done_ = false;
};

bool gzipMagic(int fd) {
    unsigned char m[2] = {};
    return ::pread(fd, m, 2, 0) == 2 && m[0] == 0x1f && m[1] == 0x8b;
}

// Where a reading pass keeps the plain bytes it checked, for the unpacking
// to read the same: in memory (a sealed memfd) up to a cap, past it in a
// nameless file in spillDir. Never the archive's own file, whose owner may
// rewrite it between the passes.
class Tee {
public:
    Tee(uint64_t memoryCap, std::string spillDir) : cap_(memoryCap), spillDir_(std::move(spillDir)) {
        fd_.reset(::memfd_create("archive", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        memory_ = static_cast<bool>(fd_);
        if (!memory_) spill();
    }

    void write(std::string_view data) {
        if (memory_ && size_ + data.size() > cap_) spill();
        while (!data.empty()) {
            ssize_t n = ::write(fd_.get(), data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error("keep the checked archive: " + errnoText(errno));
            data.remove_prefix(static_cast<size_t>(n));
            size_ += static_cast<size_t>(n);
        }
    }

    // Once every byte is in: the descriptor, sealed when in memory.
    UniqueFd take() {
        if (memory_ && ::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            throw Error("keep the checked archive: seal: " + errnoText(errno));
        return std::move(fd_);
    }
    bool inMemory() const { return memory_; }

private:
    void spill() {
        if (spillDir_.empty()) throw Error("keep the checked archive: more than " + std::to_string(cap_) + " bytes");
        UniqueFd file(::open(spillDir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!file) throw Error("keep the checked archive: " + pathError("open", spillDir_, errno).message());
        if (fd_) {
            if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw Error("keep the checked archive: " + errnoText(errno));
            fs::copyData(fd_.get(), file.get(), spillDir_);
        }
        fd_ = std::move(file);
        memory_ = false;
    }

    uint64_t cap_;
    std::string spillDir_;
    UniqueFd fd_;
    bool memory_ = false;
    uint64_t size_ = 0;
};

// An archive read on a thread of its own (inflated by GzipStream when it is
// gzip), handing the plain bytes over in pieces so that reading and parsing
// the headers overlap; each piece also goes into the tee before it is
// handed over, so the tee holds at least every byte that was checked.
class Inflater {
public:
    Inflater(int fd, bool gzip, Tee& tee) : fd_(fd), gzip_(gzip), tee_(tee) {
        thread_ = std::thread([this] { run(); });
    }
    ~Inflater() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The next piece, valid until the next call; empty once the whole file
    // has been read (and, for gzip, checked). Throws zaro::Error on damage.
    std::string_view next() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !ready_.empty() || end_; });
        if (ready_.empty()) {
            if (!error_.empty()) throw Error(error_);
            return {};
        }
        current_ = std::move(ready_.front());
        ready_.pop_front();
        lk.unlock();
        cv_.notify_all();
        return current_;
    }

    bool gzip() const { return gzip_; }

private:
    static constexpr size_t kPiece = 256 * 1024;
    static constexpr size_t kQueued = 8;

    void run() {
        std::string piece, err;
        try {
            std::optional<GzipStream> z;
            if (gzip_) z.emplace(fd_);
            std::vector<char> raw(gzip_ ? 0 : kPiece);
            auto read = [&]() -> std::string_view {
                if (z) return z->read();
                for (;;) {
                    ssize_t n = ::read(fd_, raw.data(), raw.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw sysError("read", errno);
                    return {raw.data(), static_cast<size_t>(n)};
                }
            };
            for (;;) {
                std::string_view v = read();
                piece.append(v);
                if (piece.size() < kPiece && !v.empty()) continue;
                if (!piece.empty() && !hand(std::move(piece))) return;
                piece.clear();
                if (v.empty()) break;
            }
        } catch (const std::exception& e) {
            err = e.what();
        }
        std::lock_guard lk(mu_);
        error_ = err;
        end_ = true;
        cv_.notify_all();
    }

    bool hand(std::string&& piece) {
        tee_.write(piece);
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ready_.size() < kQueued || stop_; });
        if (stop_) return false;
        ready_.push_back(std::move(piece));
        lk.unlock();
        cv_.notify_all();
        return true;
    }

    int fd_;
    bool gzip_;
    Tee& tee_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> ready_;
    std::string current_, error_;
    bool end_ = false, stop_ = false;
    std::thread thread_;
};

// An open archive file: a regular file, read through one descriptor. A gzip
// file goes through GzipStream, a plain tar straight to libarchive.
class Source {
public:
    // An archive read on another thread, which its caller runs.
    Source(const std::string& path, Inflater& inflater) : path_(path), inflater_(&inflater) {
        reader_.reset(archive_read_new());
        if (!reader_) throw Error("archive: out of memory");
        archive_read_support_format_tar(reader_.get());
        if (archive_read_open(reader_.get(), this, nullptr, &Source::readGzip, nullptr) != ARCHIVE_OK) fail();
    }

    explicit Source(const std::string& path) : path_(path) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd_) throw pathError("open", path, errno);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw pathError("stat", path, errno);
        if (!S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
        reader_.reset(archive_read_new());
        if (!reader_) throw Error("archive: out of memory");
        archive_read_support_format_tar(reader_.get());
        int rc;
        if (gzipMagic(fd_.get())) {
            gzip_ = std::make_unique<GzipStream>(fd_.get());
            rc = archive_read_open(reader_.get(), this, nullptr, &Source::readGzip, nullptr);
        } else {
            rc = archive_read_open_fd(reader_.get(), fd_.get(), 64 * 1024);
        }
        if (rc != ARCHIVE_OK) fail();
    }

    struct archive* get() const { return reader_.get(); }
    [[noreturn]] void fail() const {
        if (!streamError_.empty()) throw Error(streamError_);
        const char* msg = archive_error_string(reader_.get());
        throw Error(std::string("archive: ") + (msg ? msg : "unreadable archive"));
    }
    // After the last member: the rest of the compressed stream is read and
    // checked. Past the tar's end only its padding is expected, so more than
    // a little inflated data there (a stream of zeros that would inflate for
    // ever) fails too.
    void finish() {
        if (!gzip_ && !(inflater_ && inflater_->gzip())) return;
        try {
            uint64_t after = 0;
            for (std::string_view v = piece(); !v.empty(); v = piece()) {
                after += v.size();
                if (after > kAfterEnd) throw Error("gzip: more data after the archive's end than its padding");
            }
        } catch (const Error& e) {
            streamError_ = e.message();
            fail();
        }
    }

private:
    static constexpr uint64_t kAfterEnd = 16 << 20;

    std::string_view piece() { return inflater_ ? inflater_->next() : gzip_->read(); }

    static la_ssize_t readGzip(struct archive*, void* self, const void** buf) {
        auto* src = static_cast<Source*>(self);
        try {
            std::string_view v = src->piece();
            *buf = v.data();
            return static_cast<la_ssize_t>(v.size());
        } catch (const std::exception& e) {
            // Never through libarchive's C frames: kept, and reported by fail().
            src->streamError_ = e.what();
            return ARCHIVE_FATAL;
        }
    }

    std::string path_;
    UniqueFd fd_;
    std::unique_ptr<GzipStream> gzip_;
    Inflater* inflater_ = nullptr;
    std::string streamError_;
    Reader reader_;
};

Member describe(struct archive_entry* e, const Limits& limits) {
    Member m;
    const char* name = archive_entry_pathname(e);
    m.name = name ? name : "";
    try {
        m.path = normalizeName(m.name);
    } catch (const Error& err) {
        throw memberError(m.name, err.message());
    }
    mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    if (hardlink) {
        m.type = MemberType::Hardlink;
        try {
            m.linkTarget = normalizeName(hardlink);
        } catch (const Error& err) {
            throw memberError(m.name, "hard link target: " + err.message());
        }
    } else if (type == AE_IFREG) {
        m.type = MemberType::File;
    } else if (type == AE_IFDIR) {
        m.type = MemberType::Directory;
    } else if (type == AE_IFLNK) {
        m.type = MemberType::Symlink;
        const char* target = archive_entry_symlink(e);
        m.linkTarget = target ? target : "";
        if (m.linkTarget.empty()) throw memberError(m.name, "symbolic link without a target");
        if (m.linkTarget.size() > kArchivePathMax) {
            throw memberError(m.name, "link target longer than " + std::to_string(kArchivePathMax) + " bytes");
        }
    }
    m.mode = archive_entry_perm(e) & 07777;
    m.uid = static_cast<uid_t>(archive_entry_uid(e));
    m.gid = static_cast<gid_t>(archive_entry_gid(e));
    m.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    m.mtimeSec = archive_entry_mtime(e);
    m.mtimeNsec = archive_entry_mtime_nsec(e);
    if (m.size < 0 || static_cast<uint64_t>(m.size) > limits.maxMemberBytes) {
        throw memberError(m.name, "member larger than " + std::to_string(limits.maxMemberBytes) + " bytes");
    }
    return m;
}

// Runs the shared checks of both passes; returns the member or throws.
Member nextChecked(struct archive_entry* e, const MemberFilter& filter, const Limits& limits, uint64_t& entries,
                   uint64_t& total, bool passSpecial) {
    if (++entries > limits.maxEntries) {
        throw Error("archive holds more than " + std::to_string(limits.maxEntries) + " members");
    }
    Member m = describe(e, limits);
    total += static_cast<uint64_t>(m.size);
    if (total > limits.maxTotalBytes) {
        throw Error("archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes");
    }
    if (m.type == MemberType::Other) {
        if (passSpecial) return m;
        throw memberError(m.name, "device, FIFO or socket members are not extracted");
    }
    if (filter) {
        std::string why = filter(m);
        if (!why.empty()) throw memberError(m.name, why);
    }
    return m;
}

// Every member header in order, checked, handed to fn before its data is read.
template <typename Fn>
void eachMember(Source& src, const MemberFilter& filter, const Limits& limits, Fn&& fn, bool passSpecial = false) {
    uint64_t entries = 0, total = 0;
    struct archive_entry* e = nullptr;
    for (;;) {
        int r = archive_read_next_header(src.get(), &e);
        if (r == ARCHIVE_EOF) {
            src.finish();
            return;
        }
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) src.fail();
        fn(nextChecked(e, filter, limits, entries, total, passSpecial));
    }
}

std::string dirPart(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string basePart(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The destination, walked one name at a time from its top descriptor.
class Tree {
public:
    Tree(const std::string& root, const std::vector<std::string>& hostDirs)
        : root_(root), top_(std::make_shared<UniqueFd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))) {
        if (!*top_) throw pathError("open", root, errno);
        for (const std::string& d : hostDirs) {
            std::string p = normalizeName(d);
            if (p.empty()) continue;
            host_.insert(p);
            for (std::string up = p; !up.empty(); up = dirPart(up)) follow_.insert(up);
        }
    }

    // A directory the host keeps (hostDirs), and one of those or a parent of one.
    bool hostDir(const std::string& rel) const { return host_.count(rel) != 0; }
    bool hostPath(const std::string& rel) const { return follow_.count(rel) != 0; }

    // The directory rel (relative, normalised; "" is the top), made where
    // missing when create is set. A link or a non-directory on the way fails,
    // but for the host's own link at a host path.
    int dir(const std::string& rel, bool create) { return shared(rel, create)->get(); }

    // The same, for a writer on another thread: the descriptor stays open
    // while it holds it.
    std::shared_ptr<UniqueFd> shared(const std::string& rel, bool create) {
        if (rel.empty()) return top_;
        if (cachedValid_ && rel == cachedRel_) return cached_;
        UniqueFd cur;
        int at = top_->get();
        std::string walked;
        for (const std::string& part : text::split(rel, "/")) {
            walked += (walked.empty() ? "" : "/") + part;
            const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (hostPath(walked) ? 0 : O_NOFOLLOW);
            int fd = ::openat(at, part.c_str(), flags);
            if (fd < 0 && errno == ENOENT && create) {
                if (::mkdirat(at, part.c_str(), 0755) == 0) {
                    made_.insert(walked);
                    if (hostDir(walked)) ::fchmodat(at, part.c_str(), 0755, 0);
                } else if (errno != EEXIST) {
                    throw pathError("mkdir", walked, errno);
                }
                fd = ::openat(at, part.c_str(), flags);
            }
            if (fd < 0) {
                int err = errno;
                if (err == ELOOP || err == ENOTDIR) throw Error(walked + ": not a directory (links are not followed)");
                throw pathError("open", walked, err);
            }
            cur.reset(fd);
            at = cur.get();
        }
        cached_ = std::make_shared<UniqueFd>(std::move(cur));
        cachedRel_ = rel;
        cachedValid_ = true;
        struct stat st {};
        cachedSetgid_ = ::fstat(cached_->get(), &st) != 0 || (st.st_mode & S_ISGID) != 0;
        return cached_;
    }

    // Whether this extraction made the directory rel: nothing of the
    // destination's own can be in it, so a member needs no replacing there.
    bool made(const std::string& rel) const { return made_.count(rel) != 0; }
    void markMade(const std::string& rel) { made_.insert(rel); }

    // Whether a file made in the directory rel (the last one dir() gave) takes
    // its group from the directory rather than from the process.
    bool groupFromDir(const std::string& rel) {
        if (rel.empty()) {
            struct stat st {};
            return ::fstat(top_->get(), &st) != 0 || (st.st_mode & S_ISGID) != 0;
        }
        return !(cachedValid_ && rel == cachedRel_) || cachedSetgid_;
    }

    // A fresh name beside `base` in the directory, for the member's first
    // form; any thread may ask.
    std::string tempName(const std::string& base) {
        return "." + base.substr(0, 200) + kTempMark + pid_ + "-" + std::to_string(++counter_);
    }

private:
    std::string root_;
    std::unordered_set<std::string> host_, follow_;
    std::shared_ptr<UniqueFd> top_;
    std::shared_ptr<UniqueFd> cached_;
    std::string cachedRel_;
    bool cachedValid_ = false;
    bool cachedSetgid_ = true;
    std::unordered_set<std::string> made_;
    std::atomic<uint64_t> counter_{0};
    std::string pid_ = std::to_string(::getpid());
};

struct PendingDir {
    std::string path;
    Member meta;
};

void setTimes(int dirFd, const std::string& name, const Member& m, int flags) {
    struct timespec ts[2];
    ts[0].tv_sec = m.mtimeSec;
    ts[0].tv_nsec = m.mtimeNsec;
    ts[1] = ts[0];
    ::utimensat(dirFd, name.c_str(), ts, flags);
}

// Puts the temporary entry in place; removes it when that fails.
void commit(int dirFd, const std::string& tmp, const Member& m) {
    std::string base = basePart(m.path);
    if (::renameat(dirFd, tmp.c_str(), dirFd, base.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        throw memberError(m.name, "rename: " + errnoText(err));
    }
}

// What a file gets by itself when this process creates it, read once per extraction.
struct Creator {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    mode_t umask = fs::creationMask();
    // Files are made nameless (O_TMPFILE) and linked in when whole; that needs
    // /proc to link them without the capability AT_EMPTY_PATH asks for.
    std::atomic<bool> nameless{::access("/proc/self/fd", F_OK) == 0};
    std::atomic<bool> emptyPath{true};

    int link(int fd, int dirFd, const std::string& name) {
        if (emptyPath) {
            if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
            if (errno != ENOENT && errno != EPERM) return -1;
            emptyPath = false;
        }
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        return ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
    }
};

using FailFn = std::function<Error(const std::string&)>;

// Writes all of len bytes into out at offset; returns len.
int64_t pwriteAll(int out, const char* p, size_t len, off_t offset, const FailFn& fail) {
    const size_t total = len;
    while (len > 0) {
        ssize_t n = ::pwrite(out, p, len, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail("write: " + errnoText(errno));
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return static_cast<int64_t>(total);
}

// Each data block of the member being read, checked to lie inside it.
template <typename Put>
void eachDataBlock(struct archive* a, const Member& m, const FailFn& fail, Put&& put) {
    for (;;) {
        const void* buf = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &buf, &len, &offset);
        if (r == ARCHIVE_EOF) return;
        if (r != ARCHIVE_OK) {
            const char* msg = archive_error_string(a);
            throw fail(msg ? msg : "read error");
        }
        if (offset < 0 || offset + static_cast<int64_t>(len) > m.size) throw fail("data beyond the member's size");
        put(static_cast<const char*>(buf), len, offset);
    }
}

// The data of the member being read, into out at the archive's offsets.
int64_t copyData(struct archive* a, int out, const Member& m, const FailFn& fail) {
    int64_t written = 0;
    eachDataBlock(a, m, fail, [&](const char* p, size_t len, la_int64_t offset) {
        written += pwriteAll(out, p, len, offset, fail);
    });
    return written;
}

// Where one file goes, fixed on the reading thread.
struct FileTarget {
    std::shared_ptr<UniqueFd> dir;
    bool dirMade = false;    // this extraction made the directory
    bool chown = false;      // the owner is still to change
};

FileTarget fileTarget(Tree& tree, const Member& m, bool keepOwner, const Creator& self) {
    const std::string dirRel = dirPart(m.path);
    FileTarget t;
    t.dir = tree.shared(dirRel, true);
    t.dirMade = tree.made(dirRel);
    t.chown = keepOwner && (m.uid != self.uid || m.gid != self.gid || tree.groupFromDir(dirRel));
    return t;
}

using FillFn = std::function<int64_t(int out, const FailFn& fail)>;

// Makes the file, has `fill` write its data, gives it its owner, mode and
// time, and puts it under its name. Safe on any thread.
int64_t placeFile(Tree& tree, const Member& m, const FileTarget& t, Creator& self, const FillFn& fill) {
    const int dirFd = t.dir->get();
    const bool chown = t.chown;
    // A nameless file cannot be opened by anyone until it is linked in, so it
    // may carry its final permission bits from the start unless its owner is
    // still to change; a named temporary stays 0600 until it is whole.
    std::string tmp;
    UniqueFd out;
    bool nameless = false;
    if (self.nameless) {
        out.reset(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, chown ? 0600 : (m.mode & 0777)));
        if (out) {
            nameless = true;
        } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            self.nameless = false;  // this file system makes no nameless files
        } else {
            throw memberError(m.name, "create: " + errnoText(errno));
        }
    }
    for (int tries = 0; !out && tries < 100; ++tries) {
        tmp = tree.tempName(basePart(m.path));
        out.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST) throw memberError(m.name, "create: " + errnoText(errno));
    }
    if (!out) throw memberError(m.name, "create: no free temporary name");
    auto fail = [&](const std::string& why) -> Error {
        out.reset();
        if (!tmp.empty()) ::unlinkat(dirFd, tmp.c_str(), 0);
        return memberError(m.name, why);
    };
    int64_t written = fill(out.get(), fail);
    // Only a sparse member ends in a hole that no write reached.
    if (written != m.size && ::ftruncate(out.get(), m.size) != 0) throw fail("truncate: " + errnoText(errno));
    mode_t mode = m.mode;
    // A file that cannot be given its owner stays ours, without set-id bits:
    // they were meant for another account.
    if (chown && ::fchown(out.get(), m.uid, m.gid) != 0) mode &= ~mode_t(S_ISUID | S_ISGID);
    // After the owner: chown clears the set-id bits.
    const bool modeSet = nameless && !chown && (mode & 07000) == 0 && (mode & 0777 & self.umask) == 0;
    if (!modeSet && ::fchmod(out.get(), mode) != 0) throw fail("chmod: " + errnoText(errno));
    struct timespec ts[2] = {{m.mtimeSec, m.mtimeNsec}, {m.mtimeSec, m.mtimeNsec}};
    ::futimens(out.get(), ts);
    if (nameless) {
        // Where this extraction made the directory nothing can be replaced:
        // the file goes straight under its name. Elsewhere (or when something
        // appeared there meanwhile) by a temporary name renamed over it.
        const std::string base = basePart(m.path);
        bool placed = false;
        if (t.dirMade) {
            placed = self.link(out.get(), dirFd, base) == 0;
            if (!placed && errno != EEXIST) throw fail("link: " + errnoText(errno));
        }
        for (int tries = 0; !placed && tmp.empty() && tries < 100; ++tries) {
            std::string name = tree.tempName(base);
            if (self.link(out.get(), dirFd, name) == 0) {
                tmp = name;
            } else if (errno != EEXIST) {
                throw fail("link: " + errnoText(errno));
            }
        }
        if (!placed && tmp.empty()) throw fail("link: no free temporary name");
        if (placed) {
            if (::close(out.release()) != 0) {
                int err = errno;
                ::unlinkat(dirFd, base.c_str(), 0);
                throw memberError(m.name, "close: " + errnoText(err));
            }
            return written;
        }
    }
    if (::close(out.release()) != 0) {
        int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        throw memberError(m.name, "close: " + errnoText(err));
    }
    commit(dirFd, tmp, m);
    return written;
}

// Small files are written by a few threads while this one reads on: the
// work of a small file is its system calls (create, write, time, link,
// close), and they run side by side. The reading stays in order here; a
// member that depends on what is in flight (the same name again, a link, a
// directory, a large file) waits until the writers are idle.
class FileWriters {
public:
    static constexpr int64_t kSmall = 1 << 20;         // larger files are written by the reader
    static constexpr size_t kBatchFiles = 32;          // handed on together: one wake-up each
    static constexpr size_t kInFlightBytes = 64 << 20;

    FileWriters(Tree& tree, Creator& self, unsigned threads) : tree_(tree), self_(self) {
        try {
            for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer writers still write everything.
        }
    }
    ~FileWriters() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        for (auto& t : pool_) t.join();
    }
    FileWriters(const FileWriters&) = delete;
    FileWriters& operator=(const FileWriters&) = delete;

    bool available() const { return !pool_.empty(); }
    bool pending(const std::string& path) const { return paths_.count(path) != 0; }

    void add(Member m, FileTarget t, std::string data) {
        batchBytes_ += data.size();
        paths_.insert(m.path);
        batch_.push_back({std::move(m), std::move(t), std::move(data)});
        if (batch_.size() >= kBatchFiles || batchBytes_ >= (1 << 20)) handOn();
    }

    // Waits until every file handed on is written; throws the first failure.
    int64_t settle() {
        if (!batch_.empty()) handOn();
        std::unique_lock lk(mu_);
        idle_.wait(lk, [&] { return (queue_.empty() && active_ == 0) || !failure_.empty(); });
        paths_.clear();
        if (!failure_.empty()) throw Error(failure_);
        return std::exchange(bytes_, 0);
    }

private:
    struct Job {
        Member m;
        FileTarget t;
        std::string data;
    };

    void handOn() {
        std::unique_lock lk(mu_);
        idle_.wait(lk, [&] { return inFlight_ < kInFlightBytes || !failure_.empty(); });
        if (!failure_.empty()) throw Error(failure_);
        inFlight_ += batchBytes_;
        queue_.push_back(std::move(batch_));
        batch_.clear();
        batchBytes_ = 0;
        lk.unlock();
        wake_.notify_one();
    }

    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            std::vector<Job> jobs = std::move(queue_.front());
            queue_.pop_front();
            ++active_;
            std::string err = failure_;  // once one has failed, the rest is not written
            lk.unlock();
            int64_t bytes = 0, size = 0;
            for (Job& j : jobs) {
                size += static_cast<int64_t>(j.data.size());
                if (!err.empty()) continue;
                try {
                    bytes += placeFile(tree_, j.m, j.t, self_, [&](int out, const FailFn& fail) {
                        return pwriteAll(out, j.data.data(), j.data.size(), 0, fail);
                    });
                } catch (const std::exception& e) {
                    err = e.what();
                }
            }
            lk.lock();
            --active_;
            inFlight_ -= static_cast<size_t>(size);
            bytes_ += bytes;
            if (!err.empty() && failure_.empty()) failure_ = err;
            idle_.notify_all();
        }
    }

    Tree& tree_;
    Creator& self_;
    std::vector<std::thread> pool_;
    // The reader's own: the batch being filled and the paths in flight.
    std::vector<Job> batch_;
    size_t batchBytes_ = 0;
    std::unordered_set<std::string> paths_;
    // Shared with the writers.
    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<std::vector<Job>> queue_;
    size_t inFlight_ = 0;
    int active_ = 0;
    int64_t bytes_ = 0;
    bool stopping_ = false;
    std::string failure_;
};

// A member's data in one buffer (holes of a sparse member stay zero).
std::string readData(struct archive* a, const Member& m) {
    std::string data(static_cast<size_t>(m.size), '\0');
    eachDataBlock(a, m, [&](const std::string& why) { return memberError(m.name, why); },
                  [&](const char* p, size_t len, la_int64_t offset) { std::memcpy(data.data() + offset, p, len); });
    return data;
}

int64_t writeFile(struct archive* a, Tree& tree, const Member& m, bool keepOwner, Creator& self) {
    return placeFile(tree, m, fileTarget(tree, m, keepOwner, self), self,
                     [&](int out, const FailFn& fail) { return copyData(a, out, m, fail); });
}

void writeLink(Tree& tree, const Member& m, bool keepOwner) {
    int dirFd = tree.dir(dirPart(m.path), true);
    std::string tmp;
    int r = -1;
    for (int tries = 0; r != 0 && tries < 100; ++tries) {
        tmp = tree.tempName(basePart(m.path));
        if (m.type == MemberType::Symlink) {
            r = ::symlinkat(m.linkTarget.c_str(), dirFd, tmp.c_str());
        } else {
            // Looked up again from the top: the target's directory is walked
            // like any other, never through a link.
            std::string targetDir = dirPart(m.linkTarget);
            UniqueFd held;
            int tfd = tree.dir(targetDir, false);
            if (tfd != tree.dir("", false)) held.reset(::fcntl(tfd, F_DUPFD_CLOEXEC, 0));
            int from = held ? held.get() : tfd;
            dirFd = tree.dir(dirPart(m.path), true);
            r = ::linkat(from, basePart(m.linkTarget).c_str(), dirFd, tmp.c_str(), 0);
        }
        if (r != 0 && errno != EEXIST) throw memberError(m.name, "link: " + errnoText(errno));
    }
    if (r != 0) throw memberError(m.name, "link: no free temporary name");
    if (m.type == MemberType::Symlink) {
        // A link that cannot be given its owner stays ours; it carries no rights.
        if (keepOwner) ::fchownat(dirFd, tmp.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW);
        setTimes(dirFd, tmp, m, AT_SYMLINK_NOFOLLOW);
    }
    commit(dirFd, tmp, m);
}

void makeDir(Tree& tree, const Member& m) {
    if (m.path.empty()) return;
    int dirFd = tree.dir(dirPart(m.path), true);
    std::string base = basePart(m.path);
    if (::mkdirat(dirFd, base.c_str(), 0700) == 0) {
        tree.markMade(m.path);
        return;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return;
    throw memberError(m.name, err == EEXIST ? "exists and is not a directory" : "mkdir: " + errnoText(err));
}

void finishDir(Tree& tree, const PendingDir& d, bool keepOwner) {
    int parent = tree.dir(dirPart(d.path), false);
    UniqueFd fd(::openat(parent, basePart(d.path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw memberError(d.meta.name, "open: " + errnoText(errno));
    mode_t mode = d.meta.mode;
    if (keepOwner && ::fchown(fd.get(), d.meta.uid, d.meta.gid) != 0) mode &= ~mode_t(S_ISUID | S_ISGID);
    if (::fchmod(fd.get(), mode) != 0) throw memberError(d.meta.name, "chmod: " + errnoText(errno));
    struct timespec ts[2] = {{d.meta.mtimeSec, d.meta.mtimeNsec}, {d.meta.mtimeSec, d.meta.mtimeNsec}};
    ::futimens(fd.get(), ts);
}

}  // namespace

std::string normalizeName(const std::string& name) {
    if (name.empty()) throw Error("empty member name");
    if (name[0] == '/') throw Error("absolute member name");
    if (name.size() > kArchivePathMax) throw Error("member name longer than " + std::to_string(kArchivePathMax) + " bytes");
    // One scan, no list of parts: this runs for every member of archives
    // with tens of thousands of them.
    std::string out;
    out.reserve(name.size());
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        std::string_view part(name.data() + at, end - at);
        if (part == "..") throw Error("member name holds \"..\"");
        if (part.size() > kArchiveNameMax) {
            throw Error("member name has a part longer than " + std::to_string(kArchiveNameMax) + " bytes");
        }
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        at = end + 1;
    }
    return out;
}

void list(const std::string& archivePath, const MemberFilter& filter, const Limits& limits,
          const std::function<void(const Member&)>& each) {
    Source src(archivePath);
    eachMember(src, filter, limits, [&](const Member& m) { each(m); });
}

void list(Spool& spool, const MemberFilter& filter, const Limits& limits,
          const std::function<void(const Member&)>& each) {
    if (spool.fd_) throw Error("archive: read twice by its checking pass");
    UniqueFd file(::open(spool.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) throw pathError("open", spool.path_, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw pathError("stat", spool.path_, errno);
    if (!S_ISREG(st.st_mode)) throw Error(spool.path_ + ": not a regular file");
    // The unpacking reads the kept bytes by a name under /proc.
    if (::access("/proc/self/fd", F_OK) != 0) throw Error("keep the checked archive: /proc is not mounted");
    Tee tee(spool.maxBytes_, spool.spillDir_);
    {
        Inflater reader(file.get(), gzipMagic(file.get()), tee);
        Source src(spool.path_, reader);
        eachMember(src, filter, limits, [&](const Member& m) { each(m); });
    }
    spool.inMemory_ = tee.inMemory();
    spool.fd_ = tee.take();
    spool.path_ = "/proc/self/fd/" + std::to_string(spool.fd_.get());
}

std::vector<Member> list(const std::string& archivePath, const MemberFilter& filter, const Limits& limits) {
    std::vector<Member> members;
    list(archivePath, filter, limits, [&](const Member& m) { members.push_back(m); });
    return members;
}

ExtractResult extract(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts) {
    Source src(archivePath);
    Tree tree(destDir, opts.hostDirs);
    Creator self;
    ExtractResult result;
    std::vector<PendingDir> dirs;
    FileWriters writers(tree, self, static_cast<unsigned>(std::min<size_t>(host::usableCores(), 4)) - 1);
    bool probed = false;  // the first file shows, on this thread, how files are made here
    eachMember(src, opts.filter, opts.limits, [&](Member m) {
        m.mode &= ~opts.dropBits;
        if (!opts.keepOwner) m.mode &= ~mode_t(S_ISUID | S_ISGID);
        if (m.type == MemberType::File && m.size <= FileWriters::kSmall && writers.available() && probed &&
            !tree.hostPath(m.path) && !writers.pending(m.path)) {
            FileTarget t = fileTarget(tree, m, opts.keepOwner, self);
            std::string data = readData(src.get(), m);
            writers.add(std::move(m), std::move(t), std::move(data));
            ++result.files;
            return;
        }
        // Anything else may depend on what is in flight.
        result.bytes += writers.settle();
        probed = probed || m.type == MemberType::File;
        if (m.path.empty()) {
            if (m.type != MemberType::Directory) throw memberError(m.name, "names the destination itself");
            return;  // the destination's own entry: its mode stays the caller's
        }
        if (tree.hostPath(m.path)) {
            if (m.type != MemberType::Directory || !tree.hostDir(m.path)) {
                throw memberError(m.name, "names a directory that this host keeps");
            }
            tree.dir(m.path, true);  // its owner, mode and time stay the host's
            return;
        }
        switch (m.type) {
            case MemberType::Directory:
                makeDir(tree, m);
                dirs.push_back({m.path, m});
                ++result.directories;
                break;
            case MemberType::File:
                result.bytes += writeFile(src.get(), tree, m, opts.keepOwner, self);
                ++result.files;
                break;
            case MemberType::Symlink:
            case MemberType::Hardlink:
                writeLink(tree, m, opts.keepOwner);
                ++result.links;
                break;
            case MemberType::Other:
                opts.leftOut(m);  // only handed here when the caller leaves them out
                break;
        }
    }, static_cast<bool>(opts.leftOut));
    result.bytes += writers.settle();
    // Deepest first, so a directory made read-only does not stop its children.
    std::stable_sort(dirs.begin(), dirs.end(),
                     [](const PendingDir& a, const PendingDir& b) { return a.path.size() > b.path.size(); });
    for (const PendingDir& d : dirs) finishDir(tree, d, opts.keepOwner);
    return result;
}

Spool::Spool(const std::string& archivePath, uint64_t maxBytes, std::string spillDir)
    : path_(archivePath), spillDir_(std::move(spillDir)), maxBytes_(maxBytes) {}

namespace {

// ".<name>.tmp-unpack-<pid>-<n>" whose process has ended.
bool staleTemp(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return false;
    size_t at = name.rfind(kTempMark);
    if (at == std::string::npos || at == 0) return false;
    std::string_view rest(name);
    rest.remove_prefix(at + std::strlen(kTempMark));
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size() || dash > 9) return false;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
    }
    pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

int removeLeftoversAt(int dirFd, dev_t dev, int depth) {
    UniqueDir d = UniqueDir::fromFd(dirFd);
    if (!d) return 0;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int removed = 0;
    for (const std::string& n : names) {
        struct stat st {};
        if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev || depth >= 256) continue;
            UniqueFd sub(::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) removed += removeLeftoversAt(sub.get(), dev, depth + 1);
        } else if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && staleTemp(n)) {
            if (::unlinkat(dirFd, n.c_str(), 0) == 0) ++removed;
        }
    }
    return removed;
}

// A tar number field: octal when it fits in width-1 digits, else base-256.
void tarNumber(char* field, size_t width, uint64_t v) {
    if (v < (uint64_t(1) << (3 * (width - 1)))) {
        for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
        field[width - 1] = '\0';
        return;
    }
    field[0] = static_cast<char>(0x80);
    for (size_t i = width; i-- > 1; v >>= 8) field[i] = static_cast<char>(v & 0xff);
}

// A time before 1970 as GNU tar stores it: base-256 in two's complement
// over the whole field, whose first byte (0xff) both marks base-256 and
// carries the sign.
void tarSignedNumber(char* field, size_t width, int64_t v) {
    if (v >= 0) return tarNumber(field, width, static_cast<uint64_t>(v));
    for (size_t i = width; i-- > 0; v >>= 8) field[i] = static_cast<char>(v & 0xff);
}

constexpr size_t kTarBlock = 512;
constexpr size_t kTarRecord = 20 * kTarBlock;
constexpr size_t kTarFlush = 1 << 20;

}  // namespace

int removeLeftovers(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return 0;
    return removeLeftoversAt(fd.get(), st.st_dev, 0);
}

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)) { buf_.reserve(kTarFlush + 64 * 1024); }

void TarWriter::put(std::string_view data) {
    buf_.append(data);
    written_ += data.size();
    if (buf_.size() >= kTarFlush) flush();
}

void TarWriter::flush() {
    if (buf_.empty()) return;
    sink_(buf_);
    buf_.clear();
}

void TarWriter::longName(char type, const std::string& value) {
    struct stat none {};
    const std::string data = value + '\0';
    header("././@LongLink", type, none, data.size(), "");
    put(data);
    put(std::string((kTarBlock - data.size() % kTarBlock) % kTarBlock, '\0'));
}

void TarWriter::header(const std::string& name, char type, const struct stat& st, uint64_t size,
                       const std::string& link) {
    if (name.size() > 100) longName('L', name);
    if (link.size() > 100) longName('K', link);
    char h[kTarBlock] = {};
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    tarNumber(h + 100, 8, st.st_mode & 07777);
    tarNumber(h + 108, 8, st.st_uid);
    tarNumber(h + 116, 8, st.st_gid);
    tarNumber(h + 124, 12, size);
    tarSignedNumber(h + 136, 12, st.st_mtim.tv_sec);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar  ", 8);  // GNU tar's magic and version
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    tarNumber(h + 148, 7, sum);
    h[155] = ' ';
    put(std::string_view(h, sizeof h));
}

void TarWriter::directory(const std::string& name, const struct stat& st) { header(name + "/", '5', st, 0, ""); }

void TarWriter::symlink(const std::string& name, const struct stat& st, const std::string& target) {
    header(name, '2', st, 0, target);
}

void TarWriter::file(const std::string& name, const struct stat& st, int fd) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    header(name, '0', st, size, "");
    uint64_t left = size;
    while (left > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, 256 * 1024));
        const size_t have = buf_.size();
        buf_.resize(have + chunk);
        ssize_t n = ::read(fd, buf_.data() + have, chunk);
        if (n < 0 && errno == EINTR) {
            buf_.resize(have);
            continue;
        }
        if (n < 0) {
            int err = errno;
            buf_.resize(have);
            throw pathError("read", name, err);
        }
        buf_.resize(have + static_cast<size_t>(n));
        if (n == 0) throw Error(name + ": changed while it was read (shorter than when it was found)");
        written_ += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
        if (buf_.size() >= kTarFlush) flush();
    }
    put(std::string((kTarBlock - size % kTarBlock) % kTarBlock, '\0'));
}

void TarWriter::finish() {
    put(std::string(2 * kTarBlock, '\0'));
    put(std::string((kTarRecord - written_ % kTarRecord) % kTarRecord, '\0'));
    flush();
}

exec::RunResult packDirectory(const std::string& archivePath, const std::string& dir) {
    fs::OutputFile out(archivePath, 0600);
    exec::StreamIO io;
    io.stdoutFd = out.fd();
    auto r = packDirectoryStream(dir, io);
    if (r.ok()) out.commit();
    return {text::trimSpace(io.errText), r.error};
}

exec::RunResult packDirectoryStream(const std::string& dir, exec::StreamIO& io) {
    return exec::RunCommandStreams("tar", {"czf", "-", "-C", dir, "."}, io);
}

}  // namespace zaro::archive
