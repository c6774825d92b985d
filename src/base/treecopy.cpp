#include "base/treecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/outfile.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"

namespace zaro::fs {

namespace {

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A descriptor's own node again, opened for reading: no second lookup by name.
UniqueFd reopen(int pathFd, int flags) {
    return UniqueFd(::open(procPath(pathFd).c_str(), flags | O_CLOEXEC | O_NOCTTY));
}

struct stat statOf(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw pathError("stat", shown, errno);
    return st;
}

// Extended attributes (capabilities, ACLs) from one open node to another.
// As with `cp -a`, one that cannot be read or set is left out quietly.
void copyXattrs(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::string names(static_cast<size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    names.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < names.size();) {
        std::string name = names.c_str() + at;
        at += name.size() + 1;
        ssize_t len = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (len < 0) continue;
        std::string value(static_cast<size_t>(len), '\0');
        len = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (len < 0) continue;
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(len), 0);
    }
}

// Owner first (it clears set-id bits), then mode, attributes, and times last.
void finishNode(int fd, const struct stat& st, const std::string& shown) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) throw pathError("chown", shown, errno);
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw pathError("chmod", shown, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) throw pathError("utimes", shown, errno);
}

// What a copy into an existing directory changed there, taken back when a
// later step fails: entries it added go, entries it replaced come back,
// directories it merged into get their old owner, mode and times again.
// Directories are named by their path below the copy's target directory and
// opened again beneath it (never through a link), so the record holds no
// descriptor however wide the copy.
class CopyUndo {
public:
    explicit CopyUndo(int topFd) : top_(topFd) {}
    void added(const std::string& rel, const std::string& name, bool dir) {
        steps_.push_back({Added, rel, name, "", dir, {}});
    }
    // The old entry has a second name, `backup`, beside `name`.
    void replaced(const std::string& rel, const std::string& name, const std::string& backup) {
        steps_.push_back({Replaced, rel, name, backup, false, {}});
    }
    void merged(const std::string& rel, const std::string& name, const struct stat& old) {
        steps_.push_back({Merged, rel, name, "", true, old});
    }

    // The copy is whole: the replaced entries go.
    void commit() {
        for (const Step& s : steps_) {
            if (s.kind != Replaced) continue;
            UniqueFd dir = open(s.rel);
            if (dir) ::unlinkat(dir.get(), s.backup.c_str(), 0);
        }
        steps_.clear();
    }

    // Best effort, newest first: the copy's own error is what the caller reports.
    void rollback() noexcept {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            try {
                UniqueFd dir = open(it->rel);
                if (!dir) continue;
                switch (it->kind) {
                case Added:
                    if (it->dir) {
                        removeTreeAt(dir.get(), it->name, it->name);
                    } else {
                        ::unlinkat(dir.get(), it->name.c_str(), 0);
                    }
                    break;
                case Replaced:
                    ::renameat(dir.get(), it->backup.c_str(), dir.get(), it->name.c_str());
                    break;
                case Merged: {
                    UniqueFd merged = open(it->rel.empty() ? it->name : it->rel + "/" + it->name);
                    if (!merged) break;
                    ::fchown(merged.get(), it->old.st_uid, it->old.st_gid);
                    ::fchmod(merged.get(), it->old.st_mode & 07777);
                    const struct timespec times[2] = {it->old.st_atim, it->old.st_mtim};
                    ::futimens(merged.get(), times);
                    break;
                }
                }
            } catch (...) {
            }
        }
        steps_.clear();
    }

private:
    enum Kind { Added, Replaced, Merged };
    struct Step {
        Kind kind;
        std::string rel, name, backup;
        bool dir;
        struct stat old;
    };
    UniqueFd open(const std::string& rel) const {
        return fs::openat2(top_, rel.empty() ? "." : rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    }
    int top_;
    std::vector<Step> steps_;
};

// Where a node is copied to. A fresh place lies in a directory this copy
// made and still holds under a temporary name: nothing is there to replace.
// Otherwise the place may hold an entry, which is replaced only by a node
// made whole beside it; inside a merge (`undo` set) the old entry is kept
// until the copy ends, at the top it goes at once.
struct Place {
    int dir;
    std::string name, shown;
    bool fresh = false;
    std::string rel;  // dir's path below the copy's target directory
    CopyUndo* undo = nullptr;
};

void copyNode(int source, const struct stat& st, const Place& at);

// The children of the directory `source` into the open directory `target`.
void copyChildren(int source, int target, const Place& at, bool fresh) {
    UniqueFd reader = reopen(source, O_RDONLY | O_DIRECTORY);
    if (!reader) throw pathError("open", at.shown, errno);
    UniqueDir entries = UniqueDir::fromFd(reader.get());
    if (!entries) throw pathError("open", at.shown, errno);
    std::string rel = at.rel.empty() ? at.name : at.rel + "/" + at.name;
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(entries.get());
        if (!ent) {
            if (errno != 0) throw pathError("readdir", at.shown, errno);
            break;
        }
        std::string child = ent->d_name;
        if (child == "." || child == "..") continue;
        std::string childShown = at.shown + "/" + child;
        UniqueFd node(::openat(reader.get(), child.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) {
            if (errno == ENOENT) continue;  // gone since it was listed
            throw pathError("open", childShown, errno);
        }
        copyNode(node.get(), statOf(node.get(), childShown), {target, child, childShown, fresh, rel, at.undo});
    }
    copyXattrs(reader.get(), target);
}

// A directory made here under `name` (a fresh place, or a temporary name).
void fillNewDirectory(int source, const struct stat& st, int dir, const std::string& name, const Place& at) {
    if (::mkdirat(dir, name.c_str(), 0700) != 0) throw pathError("mkdir", at.shown, errno);
    UniqueFd target(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) throw pathError("open", at.shown, errno);
    copyChildren(source, target.get(), at, true);
    finishNode(target.get(), st, at.shown);
}

void copyDirectory(int source, const struct stat& st, const Place& at) {
    if (at.fresh) return fillNewDirectory(source, st, at.dir, at.name, at);
    struct stat old {};
    if (::fstatat(at.dir, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(old.st_mode)) throw Error("cannot overwrite non-directory " + at.shown + " with directory");
        // Into what is there, entry by entry.
        UniqueFd target(::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!target) throw pathError("open", at.shown, errno);
        at.undo->merged(at.rel, at.name, statOf(target.get(), at.shown));
        copyChildren(source, target.get(), at, false);
        finishNode(target.get(), st, at.shown);
        return;
    }
    if (errno != ENOENT) throw pathError("stat", at.shown, errno);
    // A new tree is made whole under a name no one else uses, then put in place.
    std::string tmp = temporaryName(at.name);
    try {
        fillNewDirectory(source, st, at.dir, tmp, at);
        if (::renameat2(at.dir, tmp.c_str(), at.dir, at.name.c_str(), RENAME_NOREPLACE) != 0)
            throw pathError("rename", at.shown, errno);
    } catch (...) {
        try {
            removeTreeAt(at.dir, tmp, at.shown);
        } catch (...) {
        }
        throw;
    }
    at.undo->added(at.rel, at.name, true);
}

// Where a non-directory is made: in a fresh place at its own name, else
// beside it under a name no one else uses.
std::string makingName(const Place& at) { return at.fresh ? at.name : temporaryName(at.name); }

// Before a node replaces an entry of a merge, the old entry gets a second
// name beside it, to come back under its own if a later entry fails.
// Returns that name ("" when nothing is kept: no merge, or nothing there).
// Throws "cannot overwrite directory" for a directory at the name.
std::string keepAside(const Place& at) {
    struct stat old {};
    if (::fstatat(at.dir, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return "";
        throw pathError("stat", at.shown, errno);
    }
    if (S_ISDIR(old.st_mode)) throw Error("cannot overwrite directory " + at.shown + " with non-directory");
    if (!at.undo) return "";
    std::string backup = temporaryName(at.name);
    if (::linkat(at.dir, at.name.c_str(), at.dir, backup.c_str(), 0) == 0) return backup;
    // A file system without hard links (vfat, many FUSE ones) or a file at
    // its link limit: the old entry is moved aside instead, and put back if
    // the new one cannot take its place.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) throw pathError("link", at.shown, errno);
    if (::renameat2(at.dir, at.name.c_str(), at.dir, backup.c_str(), RENAME_NOREPLACE) != 0)
        throw pathError("rename", at.shown, errno);
    return backup;
}

// A failed placing's end: the entry keepAside kept goes back to its name
// when it was moved aside (the name is empty then), else its second name goes.
void dropAside(const Place& at, const std::string& backup) {
    if (backup.empty()) return;
    if (::renameat2(at.dir, backup.c_str(), at.dir, at.name.c_str(), RENAME_NOREPLACE) != 0)
        ::unlinkat(at.dir, backup.c_str(), 0);
}

// What a merge records once a node is in place (`backup` from keepAside).
void placed(const Place& at, const std::string& backup) {
    if (!at.undo) return;
    if (!backup.empty()) {
        at.undo->replaced(at.rel, at.name, backup);
    } else {
        at.undo->added(at.rel, at.name, false);
    }
}

// Puts the node made whole at `tmp` (makingName) in place of `at`.
void placeNode(const std::string& tmp, const Place& at) {
    if (at.fresh) return;
    std::string backup;
    try {
        backup = keepAside(at);
        if (::renameat(at.dir, tmp.c_str(), at.dir, at.name.c_str()) != 0) throw pathError("rename", at.shown, errno);
    } catch (...) {
        ::unlinkat(at.dir, tmp.c_str(), 0);
        dropAside(at, backup);
        throw;
    }
    placed(at, backup);
}

void copyFile(int source, const struct stat& st, const Place& at) {
    UniqueFd reader = reopen(source, O_RDONLY);
    if (!reader) throw pathError("open", at.shown, errno);
    if (at.fresh) {
        // O_EXCL with O_NOFOLLOW: nothing planted at the name is written
        // through. A half file goes with the tree it lies in.
        UniqueFd target(::openat(at.dir, at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target) throw pathError("create", at.shown, errno);
        fs::copyData(reader.get(), target.get(), at.shown, at.shown);
        copyXattrs(reader.get(), target.get());
        finishNode(target.get(), st, at.shown);
        return;
    }
    // Made fresh beside the target and renamed over it once whole: a copy
    // that fails or is killed leaves the old file as it was. Set-id bits
    // only once it is whole and in place.
    OutputFile out(at.dir, at.name, at.shown, st.st_mode & 0777, OutputFile::Target::Replace);
    fs::copyData(reader.get(), out.fd(), at.shown, at.shown);
    copyXattrs(reader.get(), out.fd());
    // The owner before the mode, which the commit sets; times last.
    if (::fchown(out.fd(), st.st_uid, st.st_gid) != 0) throw pathError("chown", at.shown, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd(), times) != 0) throw pathError("utimes", at.shown, errno);
    std::string backup = keepAside(at);
    try {
        out.commit();
    } catch (...) {
        dropAside(at, backup);
        throw;
    }
    placed(at, backup);
    if ((st.st_mode & 07000) != 0 && ::fchmod(out.fd(), st.st_mode & 07777) != 0)
        throw pathError("chmod", at.shown, errno);
}

void copyLink(int source, const struct stat& st, const Place& at) {
    std::string linkTarget(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    ssize_t n = ::readlinkat(source, "", linkTarget.data(), linkTarget.size());
    if (n < 0) throw pathError("readlink", at.shown, errno);
    linkTarget.resize(static_cast<size_t>(n));
    std::string tmp = makingName(at);
    if (::symlinkat(linkTarget.c_str(), at.dir, tmp.c_str()) != 0) throw pathError("symlink", at.shown, errno);
    // Both act on the entry in `dir` itself, never on what a link names.
    if (::fchownat(at.dir, tmp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::unlinkat(at.dir, tmp.c_str(), 0);
        throw pathError("chown", at.shown, err);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(at.dir, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW);
    placeNode(tmp, at);
}

// FIFOs, sockets and device nodes: made anew, never opened.
void copySpecial(const struct stat& st, const Place& at) {
    std::string tmp = makingName(at);
    if (::mknodat(at.dir, tmp.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
        throw pathError("mknod", at.shown, errno);
    }
    try {
        UniqueFd node(::openat(at.dir, tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) throw pathError("open", at.shown, errno);
        struct stat made = statOf(node.get(), at.shown);
        if ((made.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) throw Error(at.shown + " changed while it was copied");
        if (::fchownat(node.get(), "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0)
            throw pathError("chown", at.shown, errno);
        // Through the descriptor's own /proc entry: the node made above, not a name.
        if (::chmod(procPath(node.get()).c_str(), st.st_mode & 07777) != 0) throw pathError("chmod", at.shown, errno);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, procPath(node.get()).c_str(), times, 0);
    } catch (...) {
        ::unlinkat(at.dir, tmp.c_str(), 0);
        throw;
    }
    placeNode(tmp, at);
}

void copyNode(int source, const struct stat& st, const Place& at) {
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
        copyDirectory(source, st, at);
        break;
    case S_IFREG:
        copyFile(source, st, at);
        break;
    case S_IFLNK:
        copyLink(source, st, at);
        break;
    default:
        copySpecial(st, at);
    }
}

// The copy of `source` to `name` in `dir`, whole or not at all: a failure
// leaves `dir` as it was (what the copy added goes, what it replaced comes
// back); a kill leaves at most entries, each whole, and no half file.
void copyWhole(int source, const struct stat& st, int dir, const std::string& name, const std::string& shown) {
    CopyUndo undo(dir);
    try {
        // The top entry, when no directory is there to merge into, goes in
        // as the copy's last step and needs no undo.
        copyNode(source, st, {dir, name, shown, false, "", S_ISDIR(st.st_mode) ? &undo : nullptr});
    } catch (...) {
        undo.rollback();
        throw;
    }
    undo.commit();
}

// The last component of a path as given ("" for the top).
std::string lastName(const std::string& path) {
    std::string clean = fs::clean("/" + path);
    return clean == "/" ? "" : fs::baseName(clean);
}

std::string parentOf(const std::string& path) {
    std::string clean = fs::clean("/" + path);
    return clean.substr(0, clean.rfind('/') + 1);
}

}  // namespace

UniqueFd openTree(const std::string& root) {
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw pathError("open", root, errno);
    return fd;
}

UniqueFd openInTree(int treeFd, const std::string& path, int flags, bool followLast) {
    return fs::openat2(treeFd, path.empty() ? "." : path, flags | (followLast ? 0 : O_NOFOLLOW),
                       RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

UniqueFd makeDirInTree(int treeFd, const std::string& path,
                       const std::function<void(int parentFd, const std::string& name)>& made) {
    UniqueFd cur(::fcntl(treeFd, F_DUPFD_CLOEXEC, 0));
    if (!cur) throw sysError("dup", errno);
    std::string prefix;
    for (const auto& part : text::split(fs::clean("/" + path), "/")) {
        if (part.empty()) continue;
        prefix += "/" + part;
        UniqueFd next = openInTree(treeFd, prefix, O_PATH | O_DIRECTORY, true);
        if (!next && errno == ENOENT) {
            // Made under its resolved parent, then looked up again from the top.
            if (::mkdirat(cur.get(), part.c_str(), 0755) == 0) {
                if (made) made(cur.get(), part);
            } else if (errno != EEXIST) {
                throw pathError("mkdir", prefix, errno);
            }
            next = openInTree(treeFd, prefix, O_PATH | O_DIRECTORY, true);
        }
        if (!next) throw pathError("open", prefix, errno);
        cur = std::move(next);
    }
    return cur;
}

std::optional<std::string> readTreeFile(int treeFd, const std::string& path, size_t maxBytes) {
    // Looked at before it is opened for reading: a FIFO or a device node
    // planted at the name is never opened.
    UniqueFd node = openInTree(treeFd, path, O_PATH, true);
    if (!node) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw pathError("open", path, errno);
    }
    if (!S_ISREG(statOf(node.get(), path).st_mode)) return std::nullopt;
    UniqueFd fd = reopen(node.get(), O_RDONLY);
    if (!fd) throw pathError("open", path, errno);
    std::string out;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw pathError("read", path, errno);
        }
        out.append(buf.data(), static_cast<size_t>(n));
        if (out.size() > maxBytes) throw Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
}

void copyIntoTree(int treeFd, const std::string& hostPath, const std::string& treePath) {
    UniqueFd source(::open(hostPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!source) throw pathError("open", hostPath, errno);
    struct stat st = statOf(source.get(), hostPath);

    std::string name = lastName(hostPath);
    std::string shown = fs::clean("/" + treePath + "/" + name);
    UniqueFd dir = openInTree(treeFd, treePath, O_RDONLY | O_DIRECTORY, true);
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) throw pathError("open", treePath, errno);
        name = lastName(treePath);
        shown = treePath;
        dir = openInTree(treeFd, parentOf(treePath), O_RDONLY | O_DIRECTORY, true);
        if (!dir) throw pathError("open", parentOf(treePath), errno);
    }
    if (name.empty() || name == "." || name == "..") throw Error("cannot copy " + hostPath + " to " + treePath);
    copyWhole(source.get(), st, dir.get(), name, shown);
}

void copyOutOfTree(int source, const std::string& sourceName, const std::string& hostPath) {
    struct stat st = statOf(source, sourceName);
    std::string name = sourceName;
    std::string shown = fs::join(hostPath, name);
    UniqueFd dir(::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) throw pathError("open", hostPath, errno);
        shown = hostPath;
        std::string parent = fs::clean(hostPath);
        auto slash = parent.rfind('/');
        name = slash == std::string::npos ? parent : parent.substr(slash + 1);
        parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
        dir = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) throw pathError("open", parent, errno);
    }
    if (name.empty() || name == "." || name == "..") throw Error("cannot copy " + sourceName + " to " + hostPath);
    copyWhole(source, st, dir.get(), name, shown);
}

}  // namespace zaro::fs
