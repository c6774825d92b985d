#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/dirchain.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/outfile.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::fs {

namespace {

UniqueFd openat2Once(int dirFd, const char* path, int flags, uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if ((errno != EAGAIN && errno != EINTR) || attempt == 1000) return UniqueFd();
    }
}

}  // namespace

UniqueFd openat2(int dirFd, const std::string& path, int flags, uint64_t resolve) {
    if (path.size() < PATH_MAX) return openat2Once(dirFd, path.c_str(), flags, resolve);
    // Too long for one lookup: confined beneath dirFd, the path is taken a
    // directory at a time, each piece as long as one lookup allows and
    // confined the same way beneath the directory before it. Beneath the
    // root, or in it with its links resolved against it, needs the whole
    // path at once.
    if ((resolve & RESOLVE_BENEATH) == 0 || (resolve & RESOLVE_IN_ROOT) != 0 || path[0] == '/') {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd dir;
    std::size_t at = 0;
    while (path.size() - at >= PATH_MAX) {
        std::size_t cut = path.rfind('/', at + PATH_MAX - 1);
        if (cut == std::string::npos || cut <= at) {
            errno = ENAMETOOLONG;
            return UniqueFd();
        }
        UniqueFd next = openat2Once(dir ? dir.get() : dirFd, path.substr(at, cut - at).c_str(),
                                    O_PATH | O_DIRECTORY, resolve);
        if (!next) return next;
        dir = std::move(next);
        at = cut + 1;
    }
    return openat2Once(dir ? dir.get() : dirFd, path.c_str() + at, flags, resolve);
}

void writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw pathError("write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {


std::string dirName(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// Depth-first over a TreeDescent: descriptors stay bounded and the cost
// linear whatever the tree's depth.
void walkTree(UniqueFd rootFd, const std::string& shown, const WalkAtFn& fn) {
    auto where = [&](const std::string& rel) { return rel.empty() ? (shown.empty() ? "/" : shown) : shown + "/" + rel; };
    std::vector<DirEntry> top = listSorted(rootFd.get(), [&] { return where(""); });
    TreeDescent tree(std::move(rootFd), shown, std::move(top));
    while (DirEntry* e = tree.next()) {
        struct stat st {};
        if (::fstatat(tree.fd(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throw pathError("lstat", where(tree.rel()), errno);
            continue;  // removed while we walked
        }
        if (!fn(tree.fd(), e->name, tree.rel(), st) || !S_ISDIR(st.st_mode)) continue;
        UniqueFd child(::openat(tree.fd(), e->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) throw pathError("open", where(tree.rel()), errno);
        std::vector<DirEntry> entries = listSorted(child.get(), [&] { return where(tree.rel()); });
        tree.enter(std::move(child), std::move(entries));
    }
}

}  // namespace

std::string clean(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::size_t n = path.size();
    std::string out;
    std::size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            r++;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            r++;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') w--;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; r++) out += path[r];
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinAll(const std::vector<std::string_view>& parts) {
    std::string joined;
    bool any = false;
    for (auto p : parts) {
        if (p.empty()) continue;
        if (any) joined += '/';
        joined += p;
        any = true;
    }
    return any ? clean(joined) : "";
}

bool isBeneath(std::string_view base, std::string_view path) {
    std::string b = clean(base);
    std::string p = (!path.empty() && path[0] == '/') ? clean(path) : joinAll({b, path});
    if (p == b) return true;
    if (b == "/") return p.starts_with('/');
    if (b == ".") return p != ".." && !p.starts_with("../") && !p.starts_with('/');
    return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

std::string joinBeneath(std::string_view base, std::string_view rel) {
    std::string p = joinAll({base, rel});
    if (p.empty()) p = ".";
    if (rel.find('\0') != std::string_view::npos || !isBeneath(base, p))
        throw Error("path " + text::quote(rel) + " escapes " + clean(base));
    return p;
}

std::string resolveBeneath(std::string_view base, std::string_view rel) {
    std::string p = joinBeneath(base, rel);
    std::string b = clean(base);
    if (p == b) return p;
    std::string_view tail = std::string_view(p).substr(b == "/" ? 1 : b.size() + 1);
    std::string cur = b == "/" ? "" : b;
    for (const auto& comp : text::split(tail, "/")) {
        cur += "/" + comp;
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno == ENOENT) break;  // the rest does not exist yet
            throw pathError("lstat", cur, errno);
        }
        if (S_ISLNK(st.st_mode)) throw Error("path " + text::quote(rel) + " passes through symbolic link " + cur);
    }
    return p;
}

bool safeComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        auto b = static_cast<unsigned char>(c);
        if (c == '/' || b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

std::string readOpenFileCapped(int fd, const std::string& path, std::size_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw pathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) throw Error("read " + path + ": not a regular file");
    auto larger = [&] { return Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"); };
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) throw larger();
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    // Read to the end, not to st_size: the kernel's files say 0, and any
    // file may grow after the fstat, so the cap is checked as we go.
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw pathError("read", path, errno);
        }
        if (n == 0) return out;
        if (static_cast<size_t>(n) > maxBytes - out.size()) throw larger();
        out.append(buf, static_cast<size_t>(n));
    }
}

UniqueFd openRegularAt(int dirFd, const std::string& name, int flags, struct stat* out, uint64_t resolve) {
    const int noFollow = flags & O_NOFOLLOW;
    auto lookUp = [&](int how) {
        return resolve != 0 ? openat2(dirFd, name, how, resolve) : UniqueFd(::openat(dirFd, name.c_str(), how | O_CLOEXEC));
    };
    // O_PATH reaches no driver and no FIFO: what is at the name is looked at
    // before anything is opened.
    UniqueFd node = lookUp(O_PATH | noFollow);
    if (!node) return node;
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) return UniqueFd();
    if (out) *out = st;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return UniqueFd();
    }
    const int open = (flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL | O_DIRECTORY)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The node examined, through its descriptor: a node put at the name
    // since is never reached.
    const std::string self = "/proc/self/fd/" + std::to_string(node.get());
    UniqueFd fd(::open(self.c_str(), open));
    if (fd || errno != ENOENT) return fd;
    // No /proc: by name again, keeping only the node examined; a plain name
    // is then never followed through a link (a confined lookup follows as
    // resolve allows).
    fd = lookUp(open | (resolve != 0 ? noFollow : O_NOFOLLOW));
    struct stat now {};
    if (fd && (::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        errno = ENOENT;  // another node than the one examined: gone from the name
        return UniqueFd();
    }
    return fd;
}

namespace {

// `name` below dirFd (AT_FDCWD: a path), opened with the extra flags;
// `path` names it in errors.
std::optional<std::string> readCappedAt(int dirFd, const std::string& name, const std::string& path, int flags,
                                        std::size_t maxBytes, bool missingOk) {
    // Looked at before it is opened: a FIFO, socket or device node at the
    // name (a driver may act on open) is refused unopened.
    struct stat st {};
    UniqueFd fd = openRegularAt(dirFd, name, O_RDONLY | flags, &st);
    if (!fd) {
        if (missingOk && errno == ENOENT) return std::nullopt;
        if (st.st_mode != 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            throw Error("read " + path + ": not a regular file");
        }
        throw pathError("open", path, errno);
    }
    return readOpenFileCapped(fd.get(), path, maxBytes);
}

std::optional<std::string> readCapped(const std::string& path, std::size_t maxBytes, bool missingOk) {
    return readCappedAt(AT_FDCWD, path, path, 0, maxBytes, missingOk);
}

}  // namespace

std::string readFileCapped(const std::string& path, std::size_t maxBytes) {
    return *readCapped(path, maxBytes, false);
}

std::optional<std::string> readFileCappedAtIfExists(int dirFd, const std::string& name, const std::string& shown,
                                                    std::size_t maxBytes) {
    return readCappedAt(dirFd, name, shown, O_NOFOLLOW, maxBytes, true);
}

std::optional<std::string> readFileCappedIfExists(const std::string& path, std::size_t maxBytes) {
    try {
        return readCapped(path, maxBytes, true);
    } catch (const Error&) {
        // Gone while it was read (a process that ended, a cgroup removed): missing too.
        if (!exists(path)) return std::nullopt;
        throw;
    }
}

namespace {

// In a directory of the program's own, a writer of ".../<name>" links its
// temporary in as ".<name>.tmp-00000<N>", N from 1 to kTempSlots: the few
// names a killed writer of that path can have left, found by name, so a
// write costs the same beside a crowded directory as beside an empty one.
// Anywhere else the name is random (temporaryName): no other user can
// foresee, plant or lock it, and nothing there is removed by name.
constexpr int kTempSlots = 4;

// What a temporary's name takes from its target's: all of it, or, when that
// would not leave room for the dot and the ".tmp-XXXXXXXXXXXX" suffix within
// NAME_MAX, its first bytes (cut between characters) and a hash of the whole.
std::string temporaryStem(const std::string& base) {
    constexpr std::size_t kRoom = NAME_MAX - 1 - 17;
    if (base.size() <= kRoom) return base;
    std::size_t cut = kRoom - 17;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    return base.substr(0, cut) + "~" + crypto::sha256Hex(base).substr(0, 16);
}

std::string tempName(const std::string& base, int slot) {
    return "." + temporaryStem(base) + ".tmp-00000" + std::to_string(slot);
}

// Removes the temporary `name` in dir when no live writer holds it: a writer
// keeps an flock on its temporary from before it has a name until the
// rename, so a lock taken here means its writer was killed half-way. True
// when the name is free afterwards.
// Only a regular file is opened: the directory may be a guest's, and a node
// planted at the name (a watchdog's, a FIFO) is never opened by the host.
bool removeStaleTemporary(int dirFd, const std::string& name) {
    struct stat held {}, named {};
    UniqueFd fd = openRegularAt(dirFd, name, O_RDONLY | O_NOFOLLOW, &held);
    if (!fd) return errno == ENOENT;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Only the file locked here goes, not one put under that name since.
    if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (named.st_ino != held.st_ino || named.st_dev != held.st_dev) return false;
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace

std::string temporaryName(const std::string& base) {
    return "." + temporaryStem(base) + ".tmp-" + crypto::hexEncode(crypto::randomBytes(6));
}

bool ownDirectory(int dirFd) {
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void removeStaleTemporaries(int dirFd, const std::string& base) {
    if (!ownDirectory(dirFd)) return;
    for (int slot = 1; slot <= kTempSlots; ++slot) removeStaleTemporary(dirFd, tempName(base, slot));
}

int linkNameless(int fd, int dirFd, const std::string& name) {
    if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
}

namespace {

// Whether the temporary `name` is still the file fd holds.
bool namesFile(int dirFd, const std::string& name, int fd) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

// Puts the file fd holds (or, with fd empty, a fresh one made and locked
// here) at `name` in dir, exclusively. True when it is there; false with
// errno EEXIST when the name is taken.
bool takeName(int dirFd, const std::string& name, const std::string& path, UniqueFd& fd) {
    if (fd) return linkNameless(fd.get(), dirFd, name) == 0;
    UniqueFd made(::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) return false;
    if (::flock(made.get(), LOCK_EX) != 0) {
        int err = errno;
        ::unlinkat(dirFd, name.c_str(), 0);
        throw pathError("lock", path, err);
    }
    // Created, then locked: a sweeper that took it for a dead writer's in
    // between is seen by the name no longer being ours.
    if (!namesFile(dirFd, name, made.get())) {
        errno = EEXIST;
        return false;
    }
    fd = std::move(made);
    return true;
}

// Copies what the nameless fd holds into a fresh file that has a name,
// with its owner, group and mode, for a process that can link it in by
// neither way (no capability and no /proc); fd becomes the copy.
std::string nameCopy(int dirFd, const std::string& base, const std::string& path, UniqueFd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw pathError("stat", path, errno);
    UniqueFd copy;
    std::string name = nameTemporary(dirFd, base, path, copy);
    try {
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(copy.get(), st.st_uid, st.st_gid) != 0)
            throw pathError("chown", path, errno);
        // Set-id bits only once the copy is whole.
        if (::fchmod(copy.get(), st.st_mode & 0777) != 0) throw pathError("chmod", path, errno);
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw pathError("seek", path, errno);
        copyData(fd.get(), copy.get(), path);
        if ((st.st_mode & 07000) != 0 && ::fchmod(copy.get(), st.st_mode & 07777) != 0)
            throw pathError("chmod", path, errno);
        if (::fsync(copy.get()) != 0) throw pathError("sync", path, errno);
    } catch (...) {
        ::unlinkat(dirFd, name.c_str(), 0);
        throw;
    }
    fd = std::move(copy);
    return name;
}

}  // namespace

// Gives the locked temporary fd (or, with fd empty, a fresh file made
// here) a name in dir and returns it: in the program's own directory the
// first of the slot names no live writer holds, else (or when live writers
// hold all of them) a random one. Nothing here waits on another process.
std::string nameTemporary(int dirFd, const std::string& base, const std::string& path, UniqueFd& fd) {
    if (ownDirectory(dirFd)) {
        for (int slot = 1; slot <= kTempSlots; ++slot) {
            std::string name = tempName(base, slot);
            if (takeName(dirFd, name, path, fd)) return name;
            if (errno == ENOENT || errno == EPERM) break;
            if (errno != EEXIST) throw pathError(fd ? "link" : "open", path, errno);
            if (removeStaleTemporary(dirFd, name)) --slot;  // a dead writer's: the name is free again
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporaryName(base);
        if (takeName(dirFd, name, path, fd)) return name;
        if (errno == EEXIST) continue;
        if (fd && (errno == ENOENT || errno == EPERM)) return nameCopy(dirFd, base, path, fd);
        throw pathError(fd ? "link" : "open", path, errno);
    }
    throw pathError("open", path, EEXIST);
}

namespace {

// Writes path through a temporary file; with `keep`, the replacement gets
// that file's owner and group. The file is made nameless (O_TMPFILE) and
// linked in under a temporary name only once whole and synced, so a writer
// killed while writing leaves nothing; one killed between the link and the
// rename leaves a name that the next writer of path removes. Every error
// names path, the file being written.
void writeReplacing(const std::string& path, const AtomicFill& fill, mode_t mode, const struct stat* keep) {
    OutputFile out(path, mode, OutputFile::Target::Replace);
    fill([&](std::string_view data) { out.write(data); });
    if (keep) {
        // Only what differs is changed, so a user who may not chown can
        // still rewrite a file that is already theirs.
        struct stat fresh {};
        if (::fstat(out.fd(), &fresh) != 0) throw pathError("stat", path, errno);
        if ((fresh.st_uid != keep->st_uid || fresh.st_gid != keep->st_gid) &&
            ::fchown(out.fd(), keep->st_uid, keep->st_gid) != 0)
            throw pathError("chown", path, errno);
    }
    out.commit();
}

// The whole content at once, for the writers that have it in hand.
AtomicFill whole(std::string_view data) {
    return [data](const std::function<void(std::string_view)>& put) { put(data); };
}

}  // namespace

void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    writeReplacing(path, whole(data), mode, nullptr);
}

void writeFileAtomic(const std::string& path, mode_t mode, const AtomicFill& fill) {
    writeReplacing(path, fill, mode, nullptr);
}

void removeKilledWrites(const std::string& path) {
    std::string dir = dirName(path);
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) {
        if (errno == ENOENT) return;
        throw pathError("open", dir, errno);
    }
    removeStaleTemporaries(dfd.get(), baseName(path));
}

void replaceFileKeepingOwner(const std::string& path, std::string_view data, mode_t newMode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) throw pathError("stat", path, errno);
        writeReplacing(path, whole(data), newMode, nullptr);
        return;
    }
    if (S_ISLNK(st.st_mode)) throw Error(path + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) throw Error(path + " is not a regular file");
    writeReplacing(path, whole(data), st.st_mode & 07777, &st);
}

void writeFile(const std::string& path, std::string_view data, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) throw pathError("open", path, errno);
    writeAll(fd.get(), data, path);
    if (::close(fd.release()) != 0) throw pathError("close", path, errno);
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto i = path.rfind('/');
    return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

namespace {

// copy_file_range refuses these where the kernel cannot copy between the
// two files (another file system, a file it cannot take): read and write then.
bool copyRangeRefused(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

[[noreturn]] void throwRead(std::string_view srcName, int err) {
    throw srcName.empty() ? sysError("read", err) : pathError("read", srcName, err);
}

// Copies `len` bytes of src at `in` to dst at `out`, in the kernel while it
// can (`kernel` is cleared for good once it refuses). Returns the bytes
// copied: fewer when src ends first.
off_t copyRange(int src, off_t in, int dst, off_t out, off_t len, bool& kernel, const std::string& dstName,
                std::string_view srcName) {
    off_t done = 0;
    // As large as the range up to 128 KiB, which stays in the cache, and
    // never filled first: a small file costs no more than its bytes.
    std::unique_ptr<char[]> buf;
    std::size_t bufSize = static_cast<std::size_t>(std::min<off_t>(len, off_t{128} << 10));
    while (done < len) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(len - done, off_t{1} << 30));
        if (kernel) {
            loff_t from = in + done, to = out + done;
            ssize_t n = ::copy_file_range(src, &from, dst, &to, want, 0);
            if (n > 0) {
                done += n;
                continue;
            }
            if (n == 0) return done;
            if (errno == EINTR) continue;
            if (errno == EISDIR) throwRead(srcName, errno);
            if (!copyRangeRefused(errno)) throw pathError("write", dstName, errno);
            kernel = false;
        }
        if (!buf) buf.reset(new char[bufSize]);
        ssize_t r = ::pread(src, buf.get(), std::min(want, bufSize), in + done);
        if (r < 0) {
            if (errno == EINTR) continue;
            throwRead(srcName, errno);
        }
        if (r == 0) return done;
        for (ssize_t put = 0; put < r;) {
            ssize_t w = ::pwrite(dst, buf.get() + put, static_cast<std::size_t>(r - put), out + done + put);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw pathError("write", dstName, errno);
            }
            put += w;
        }
        done += r;
    }
    return done;
}

// The rest of the regular file src (from `start`) into dst at `dstStart`,
// its holes left as holes: only the data extents are copied, and dst is
// extended to src's length. False, with nothing done, where the file system
// cannot tell data from holes.
bool copySparse(int src, off_t start, int dst, off_t dstStart, const std::string& dstName,
                std::string_view srcName) {
    bool kernel = true;
    off_t pos = start;
    for (;;) {
        off_t data = ::lseek(src, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // no data after pos: a hole to the end
            if (pos == start && (errno == EINVAL || errno == EOPNOTSUPP)) return false;
            throwRead(srcName, errno);
        }
        off_t hole = ::lseek(src, data, SEEK_HOLE);
        if (hole < 0) {
            if (errno == ENXIO) break;  // cut short meanwhile
            throwRead(srcName, errno);
        }
        off_t got = copyRange(src, data, dst, dstStart + (data - start), hole - data, kernel, dstName, srcName);
        pos = data + got;
        if (got < hole - data) break;  // src ended first
    }
    struct stat now {};
    if (::fstat(src, &now) != 0) throwRead(srcName, errno);
    off_t end = std::max(pos, now.st_size);
    struct stat out {};
    if (::fstat(dst, &out) != 0) throw pathError("stat", dstName, errno);
    if (out.st_size < dstStart + (end - start) && ::ftruncate(dst, dstStart + (end - start)) != 0)
        throw pathError("write", dstName, errno);
    // Both offsets where a plain copy would have left them.
    if (::lseek(src, end, SEEK_SET) < 0) throwRead(srcName, errno);
    if (::lseek(dst, dstStart + (end - start), SEEK_SET) < 0) throw pathError("write", dstName, errno);
    return true;
}

}  // namespace

void copyData(int srcFd, int dstFd, const std::string& dst, std::string_view srcName) {
    // A regular file's holes stay holes (a sparse disk image of 10 GiB that
    // holds little is written as little), and its data extents are copied
    // in the kernel, shared where the file system can. A file the kernel
    // makes (size 0, /proc) or a stream is read through to its end.
    struct stat st {};
    off_t start = ::lseek(srcFd, 0, SEEK_CUR), dstStart = ::lseek(dstFd, 0, SEEK_CUR);
    if (start >= 0 && dstStart >= 0 && ::fstat(srcFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        copySparse(srcFd, start, dstFd, dstStart, dst, srcName))
        return;
    for (;;) {
        ssize_t n = ::copy_file_range(srcFd, nullptr, dstFd, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        // The destination is a file being written; EISDIR can only be the source.
        if (errno == EISDIR) throwRead(srcName, errno);
        if (!copyRangeRefused(errno)) throw pathError("write", dst, errno);
        break;
    }
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
        ssize_t r = ::read(srcFd, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            throwRead(srcName, errno);
        }
        if (r == 0) return;
        writeAll(dstFd, std::string_view(buf.data(), static_cast<std::size_t>(r)), dst);
    }
}

std::optional<mode_t> currentUmask() {
    try {
        std::string status = readFileCapped("/proc/self/status", 1 << 16);
        auto at = status.find("\nUmask:");
        if (at != std::string::npos) return static_cast<mode_t>(std::stoul(status.substr(at + 7, 16), nullptr, 8)) & 0777;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

mode_t creationMask() {
    if (std::optional<mode_t> mask = currentUmask()) return *mask;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask & 0777;
}

namespace {

void copyInto(OutputFile& out, int srcFd, const ReplaceCopy& how) {
    if (how.owner && ::fchown(out.fd(), how.owner->first, how.owner->second) != 0)
        throw pathError("chown", out.target(), errno);
    copyData(srcFd, out.fd(), out.target(), how.srcName);
    if (how.stop) how.stop->check();
    out.commit();
}

OutputFile::Place placeOf(const ReplaceCopy& how) {
    return how.staged ? OutputFile::Place::Staging : OutputFile::Place::Settled;
}

mode_t copyMode(mode_t mode, const ReplaceCopy& how) {
    mode &= 07777;
    return how.how == CopyMode::LessUmask ? mode & ~creationMask() : mode;
}

}  // namespace

// Whatever is at the name (callers copy into directories of the program's
// own, or a guest's where a link must be replaced, not followed) is
// replaced by the rename, never written through.
void copyFileReplacing(int srcFd, const std::string& dst, mode_t mode, const ReplaceCopy& how) {
    OutputFile out(dst, copyMode(mode, how), OutputFile::Target::Replace, placeOf(how));
    copyInto(out, srcFd, how);
}

void copyFileReplacingAt(int srcFd, int dirFd, const std::string& name, const std::string& shown, mode_t mode,
                         const ReplaceCopy& how) {
    OutputFile out(dirFd, name, shown, copyMode(mode, how), OutputFile::Target::Replace, placeOf(how));
    copyInto(out, srcFd, how);
}

void copyFileReplacing(const std::string& src, const std::string& dst, mode_t mode, const ReplaceCopy& how) {
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) throw pathError("open", src, errno);
    ReplaceCopy named = how;
    if (named.srcName.empty()) named.srcName = src;
    copyFileReplacing(in.get(), dst, mode, named);
}

void syncFileSystem(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw pathError("sync", path, errno);
    if (::syncfs(fd.get()) != 0) throw pathError("sync", path, errno);
}

bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

UniqueFd lockFile(const std::string& path, bool exclusive) { return lockFile(path, exclusive, nullptr); }

namespace {

// The lock file at path, made 0600 when missing. An existing lock file on a
// read-only store still locks: flock needs no write access.
UniqueFd openLockFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && (errno == EACCES || errno == EROFS)) fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw pathError("lock", path, errno);
    return fd;
}

}  // namespace

UniqueFd lockFile(const std::string& path, bool exclusive, const std::function<void()>& onWait) {
    UniqueFd fd = openLockFile(path);
    const int how = exclusive ? LOCK_EX : LOCK_SH;
    if (onWait) {
        if (::flock(fd.get(), how | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) throw pathError("lock", path, errno);
        onWait();
    }
    lockDescriptor(fd.get(), path, exclusive);
    return fd;
}

UniqueFd lockFile(const std::string& path, bool exclusive, std::chrono::steady_clock::time_point deadline) {
    UniqueFd fd = openLockFile(path);
    const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    // flock has no time limit of its own: asked again, a few times a second
    // at most, until the deadline.
    auto step = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(fd.get(), how) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) throw pathError("lock", path, errno);
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw Error("lock " + path + ": timed out: another process holds it");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        std::this_thread::sleep_for(std::min(step, left));
        step = std::min(step * 2, std::chrono::milliseconds(100));
    }
}

void lockDescriptor(int fd, const std::string& path, bool exclusive) {
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) throw pathError("lock", path, errno);
    }
}

UniqueFd tryLockFile(const std::string& path) {
    UniqueFd fd = openLockFile(path);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return UniqueFd();
        if (errno != EINTR) throw pathError("lock", path, errno);
    }
    return fd;
}

namespace {

// Whether the locked file is still the one at the path (its holder may have
// removed it between our open and our lock).
bool lockIsAtPath(int fd, const std::string& path) {
    struct stat held {}, now {};
    if (::fstat(fd, &held) != 0) throw pathError("stat", path, errno);
    if (::lstat(path.c_str(), &now) != 0) {
        if (errno == ENOENT) return false;
        throw pathError("stat", path, errno);
    }
    return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

UniqueFd lockRemovableFile(const std::string& path, bool wait) {
    for (;;) {
        UniqueFd fd = wait ? lockFile(path) : tryLockFile(path);
        if (!fd || lockIsAtPath(fd.get(), path)) return fd;
    }
}

void removeLockFile(const std::string& path, UniqueFd& fd) {
    if (!fd) return;  // not held here: not ours to remove
    // A file that cannot be removed stays as a lock file like any other:
    // the next locker takes it.
    ::unlink(path.c_str());
    fd.reset();
}

void mkdirPrivate(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto pos = p.rfind('/');
    if (pos != std::string::npos && pos > 0) mkdirAll(p.substr(0, pos), 0755);
    mkdirAll(p, 0700);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) throw pathError("open", path, errno);
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) throw pathError("chmod", path, errno);
}

void mkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw pathError("mkdir", path, ENOTDIR);
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto pos = p.rfind('/');
    if (pos != std::string::npos && pos > 0) mkdirAll(p.substr(0, pos), mode);
    if (::mkdir(p.c_str(), mode) != 0) {
        int err = errno;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw pathError("mkdir", path, err);
    }
}

void walkAt(const std::string& root, const WalkAtFn& fn) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw pathError("open", root, errno);
    std::string shown = root;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    walkTree(std::move(fd), shown == "/" ? "" : shown, fn);
}

void walk(const std::string& root, const WalkFn& fn) {
    walkAt(root, [&](int, const std::string&, const std::string& rel, const struct stat& st) { return fn(rel, st); });
}

}  // namespace zaro::fs
