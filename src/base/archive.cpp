#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/error.h"
#include "base/fd.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::archive {

namespace {

struct ReadCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadCloser>;

Error memberError(const std::string& name, const std::string& why) { return Error(text::quote(name) + ": " + why); }

// An open archive file: a regular file, read through one descriptor.
class Source {
public:
    explicit Source(const std::string& path) : path_(path) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd_) throw pathError("open", path, errno);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw pathError("stat", path, errno);
        if (!S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
        reader_.reset(archive_read_new());
        if (!reader_) throw Error("archive: out of memory");
        archive_read_support_filter_gzip(reader_.get());
        archive_read_support_format_tar(reader_.get());
        if (archive_read_open_fd(reader_.get(), fd_.get(), 64 * 1024) != ARCHIVE_OK) fail();
    }

    struct archive* get() const { return reader_.get(); }
    [[noreturn]] void fail() const {
        const char* msg = archive_error_string(reader_.get());
        throw Error(path_ + ": " + (msg ? msg : "unreadable archive"));
    }

private:
    std::string path_;
    UniqueFd fd_;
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
                   uint64_t& total) {
    if (++entries > limits.maxEntries) {
        throw Error("archive holds more than " + std::to_string(limits.maxEntries) + " members");
    }
    Member m = describe(e, limits);
    total += static_cast<uint64_t>(m.size);
    if (total > limits.maxTotalBytes) {
        throw Error("archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes");
    }
    if (m.type == MemberType::Other) throw memberError(m.name, "device, FIFO or socket members are not extracted");
    if (filter) {
        std::string why = filter(m);
        if (!why.empty()) throw memberError(m.name, why);
    }
    return m;
}

// Every member header in order, checked, handed to fn before its data is read.
template <typename Fn>
void eachMember(const Source& src, const MemberFilter& filter, const Limits& limits, Fn&& fn) {
    uint64_t entries = 0, total = 0;
    struct archive_entry* e = nullptr;
    for (;;) {
        int r = archive_read_next_header(src.get(), &e);
        if (r == ARCHIVE_EOF) return;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) src.fail();
        fn(nextChecked(e, filter, limits, entries, total));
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
    explicit Tree(const std::string& root) : root_(root) {
        top_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!top_) throw pathError("open", root, errno);
    }

    // The directory rel (relative, normalised; "" is the top), made where
    // missing when create is set. A link or a non-directory on the way fails.
    int dir(const std::string& rel, bool create) {
        if (rel.empty()) return top_.get();
        if (cachedValid_ && rel == cachedRel_) return cached_.get();
        UniqueFd cur;
        int at = top_.get();
        std::string walked;
        for (const std::string& part : text::split(rel, "/")) {
            walked += (walked.empty() ? "" : "/") + part;
            int fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT && create) {
                if (::mkdirat(at, part.c_str(), 0755) == 0) {
                    made_.insert(walked);
                } else if (errno != EEXIST) {
                    throw pathError("mkdir", walked, errno);
                }
                fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                int err = errno;
                if (err == ELOOP || err == ENOTDIR) throw Error(walked + ": not a directory (links are not followed)");
                throw pathError("open", walked, err);
            }
            cur.reset(fd);
            at = cur.get();
        }
        cached_ = std::move(cur);
        cachedRel_ = rel;
        cachedValid_ = true;
        struct stat st {};
        cachedSetgid_ = ::fstat(cached_.get(), &st) != 0 || (st.st_mode & S_ISGID) != 0;
        return cached_.get();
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
            return ::fstat(top_.get(), &st) != 0 || (st.st_mode & S_ISGID) != 0;
        }
        return !(cachedValid_ && rel == cachedRel_) || cachedSetgid_;
    }

    // A fresh name beside `base` in the directory, for the member's first form.
    std::string tempName(const std::string& base) {
        return "." + base.substr(0, 200) + ".tmp-" + pid_ + "-" + std::to_string(++counter_);
    }

private:
    std::string root_;
    UniqueFd top_;
    UniqueFd cached_;
    std::string cachedRel_;
    bool cachedValid_ = false;
    bool cachedSetgid_ = true;
    std::unordered_set<std::string> made_;
    uint64_t counter_ = 0;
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
    mode_t umask = 0;
    // Files are made nameless (O_TMPFILE) and linked in when whole; that needs
    // /proc to link them without the capability AT_EMPTY_PATH asks for.
    bool nameless = ::access("/proc/self/fd", F_OK) == 0;
    bool emptyPath = true;

    Creator() {
        umask = ::umask(0);
        ::umask(umask);
    }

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

// The data of the member being read, into out at the archive's offsets.
int64_t copyData(struct archive* a, int out, const Member& m, const std::function<Error(const std::string&)>& fail) {
    int64_t written = 0;
    for (;;) {
        const void* buf = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &buf, &len, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            const char* msg = archive_error_string(a);
            throw fail(msg ? msg : "read error");
        }
        if (offset < 0 || offset + static_cast<int64_t>(len) > m.size) throw fail("data beyond the member's size");
        const char* p = static_cast<const char*>(buf);
        while (len > 0) {
            ssize_t n = ::pwrite(out, p, len, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw fail("write: " + errnoText(errno));
            }
            p += n;
            len -= static_cast<size_t>(n);
            offset += n;
            written += n;
        }
    }
    return written;
}

int64_t writeFile(struct archive* a, Tree& tree, const Member& m, bool keepOwner, Creator& self) {
    const std::string dirRel = dirPart(m.path);
    int dirFd = tree.dir(dirRel, true);
    const bool chown = keepOwner && (m.uid != self.uid || m.gid != self.gid || tree.groupFromDir(dirRel));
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
    int64_t written = copyData(a, out.get(), m, fail);
    // Only a sparse member ends in a hole that no write reached.
    if (written != m.size && ::ftruncate(out.get(), m.size) != 0) throw fail("truncate: " + errnoText(errno));
    if (chown && ::fchown(out.get(), m.uid, m.gid) != 0) throw fail("chown: " + errnoText(errno));
    // After the owner: chown clears the set-id bits.
    const bool modeSet = nameless && !chown && (m.mode & 07000) == 0 && (m.mode & 0777 & self.umask) == 0;
    if (!modeSet && ::fchmod(out.get(), m.mode) != 0) throw fail("chmod: " + errnoText(errno));
    struct timespec ts[2] = {{m.mtimeSec, m.mtimeNsec}, {m.mtimeSec, m.mtimeNsec}};
    ::futimens(out.get(), ts);
    if (nameless) {
        // Where this extraction made the directory nothing can be replaced:
        // the file goes straight under its name. Elsewhere (or when something
        // appeared there meanwhile) by a temporary name renamed over it.
        const std::string base = basePart(m.path);
        bool placed = false;
        if (tree.made(dirRel)) {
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
        if (keepOwner && ::fchownat(dirFd, tmp.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            ::unlinkat(dirFd, tmp.c_str(), 0);
            throw memberError(m.name, "chown: " + errnoText(err));
        }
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
    if (keepOwner && ::fchown(fd.get(), d.meta.uid, d.meta.gid) != 0) {
        throw memberError(d.meta.name, "chown: " + errnoText(errno));
    }
    if (::fchmod(fd.get(), d.meta.mode) != 0) throw memberError(d.meta.name, "chmod: " + errnoText(errno));
    struct timespec ts[2] = {{d.meta.mtimeSec, d.meta.mtimeNsec}, {d.meta.mtimeSec, d.meta.mtimeNsec}};
    ::futimens(fd.get(), ts);
}

}  // namespace

std::string normalizeName(const std::string& name) {
    if (name.empty()) throw Error("empty member name");
    if (name[0] == '/') throw Error("absolute member name");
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

std::vector<Member> list(const std::string& archivePath, const MemberFilter& filter, const Limits& limits) {
    std::vector<Member> members;
    list(archivePath, filter, limits, [&](const Member& m) { members.push_back(m); });
    return members;
}

ExtractResult extract(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts) {
    Source src(archivePath);
    Tree tree(destDir);
    Creator self;
    ExtractResult result;
    std::vector<PendingDir> dirs;
    eachMember(src, opts.filter, opts.limits, [&](Member m) {
        if (m.path.empty()) {
            if (m.type != MemberType::Directory) throw memberError(m.name, "names the destination itself");
            return;  // the destination's own entry: its mode stays the caller's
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
                break;
        }
    });
    // Deepest first, so a directory made read-only does not stop its children.
    std::stable_sort(dirs.begin(), dirs.end(),
                     [](const PendingDir& a, const PendingDir& b) { return a.path.size() > b.path.size(); });
    for (const PendingDir& d : dirs) finishDir(tree, d, opts.keepOwner);
    return result;
}

Spool::Spool(const std::string& archivePath, uint64_t maxBytes) : path_(archivePath) {
    UniqueFd in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    Reader r(archive_read_new());
    if (!r) return;
    archive_read_support_filter_gzip(r.get());
    archive_read_support_format_raw(r.get());
    struct archive_entry* e = nullptr;
    if (archive_read_open_fd(r.get(), in.get(), 64 * 1024) != ARCHIVE_OK ||
        archive_read_next_header(r.get(), &e) != ARCHIVE_OK || archive_filter_count(r.get()) < 2) {
        return;  // unreadable, or nothing to inflate
    }
    UniqueFd out(::memfd_create("archive", MFD_CLOEXEC));
    if (!out) return;
    uint64_t total = 0;
    for (;;) {
        const void* buf = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(r.get(), &buf, &len, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return;
        total += len;
        if (total > maxBytes) return;
        const char* p = static_cast<const char*>(buf);
        while (len > 0) {
            ssize_t n = ::write(out.get(), p, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            len -= static_cast<size_t>(n);
        }
    }
    fd_ = std::move(out);
    path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

exec::RunResult packDirectory(const std::string& archivePath, const std::string& dir) {
    return exec::RunCommand("tar", {"czf", archivePath, "-C", dir, "."});
}

exec::RunResult packDirectoryStream(const std::string& dir, exec::StreamIO& io) {
    return exec::runCommandStreams("tar", {"czf", "-", "-C", dir, "."}, io);
}

}  // namespace zaro::archive
