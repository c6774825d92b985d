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
#include "base/syserror.h"
#include "base/text.h"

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

// Clears the way for a new non-directory entry `name` in `dir`.
void removeEntry(int dir, const std::string& name, const std::string& shown) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno == EISDIR) throw Error("cannot overwrite directory " + shown + " with non-directory");
    throw pathError("remove", shown, errno);
}

void copyNode(int source, const struct stat& st, int dir, const std::string& name, const std::string& shown);

void copyDirectory(int source, const struct stat& st, int dir, const std::string& name, const std::string& shown) {
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) throw pathError("mkdir", shown, errno);
    // O_NOFOLLOW: whatever now stands at the name, a link is never entered.
    UniqueFd target(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) {
        if (errno == ENOTDIR || errno == ELOOP) {
            throw Error("cannot overwrite non-directory " + shown + " with directory");
        }
        throw pathError("open", shown, errno);
    }
    UniqueFd reader = reopen(source, O_RDONLY | O_DIRECTORY);
    if (!reader) throw pathError("open", shown, errno);
    UniqueDir entries = UniqueDir::fromFd(reader.get());
    if (!entries) throw pathError("open", shown, errno);
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(entries.get());
        if (!ent) {
            if (errno != 0) throw pathError("readdir", shown, errno);
            break;
        }
        std::string child = ent->d_name;
        if (child == "." || child == "..") continue;
        std::string childShown = shown + "/" + child;
        UniqueFd node(::openat(reader.get(), child.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) {
            if (errno == ENOENT) continue;  // gone since it was listed
            throw pathError("open", childShown, errno);
        }
        copyNode(node.get(), statOf(node.get(), childShown), target.get(), child, childShown);
    }
    copyXattrs(reader.get(), target.get());
    finishNode(target.get(), st, shown);
}

void copyFile(int source, const struct stat& st, int dir, const std::string& name, const std::string& shown) {
    UniqueFd reader = reopen(source, O_RDONLY);
    if (!reader) throw pathError("open", shown, errno);
    removeEntry(dir, name, shown);
    // O_EXCL with O_NOFOLLOW: a link planted at the name since is refused.
    UniqueFd target(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) throw pathError("create", shown, errno);
    fs::copyData(reader.get(), target.get(), shown, shown);
    copyXattrs(reader.get(), target.get());
    finishNode(target.get(), st, shown);
}

void copyLink(int source, const struct stat& st, int dir, const std::string& name, const std::string& shown) {
    std::string linkTarget(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    ssize_t n = ::readlinkat(source, "", linkTarget.data(), linkTarget.size());
    if (n < 0) throw pathError("readlink", shown, errno);
    linkTarget.resize(static_cast<size_t>(n));
    removeEntry(dir, name, shown);
    if (::symlinkat(linkTarget.c_str(), dir, name.c_str()) != 0) throw pathError("symlink", shown, errno);
    // Both act on the entry in `dir` itself, never on what a link names.
    if (::fchownat(dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        throw pathError("chown", shown, errno);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// FIFOs, sockets and device nodes: made anew, never opened.
void copySpecial(const struct stat& st, int dir, const std::string& name, const std::string& shown) {
    removeEntry(dir, name, shown);
    if (::mknodat(dir, name.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
        throw pathError("mknod", shown, errno);
    }
    UniqueFd node(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) throw pathError("open", shown, errno);
    struct stat made = statOf(node.get(), shown);
    if ((made.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) throw Error(shown + " changed while it was copied");
    if (::fchownat(node.get(), "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0) throw pathError("chown", shown, errno);
    // Through the descriptor's own /proc entry: the node made above, not a name.
    if (::chmod(procPath(node.get()).c_str(), st.st_mode & 07777) != 0) throw pathError("chmod", shown, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, procPath(node.get()).c_str(), times, 0);
}

void copyNode(int source, const struct stat& st, int dir, const std::string& name, const std::string& shown) {
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
        copyDirectory(source, st, dir, name, shown);
        break;
    case S_IFREG:
        copyFile(source, st, dir, name, shown);
        break;
    case S_IFLNK:
        copyLink(source, st, dir, name, shown);
        break;
    default:
        copySpecial(st, dir, name, shown);
    }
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
    UniqueFd dir = openInTree(treeFd, treePath, O_RDONLY | O_DIRECTORY, true);
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) throw pathError("open", treePath, errno);
        name = lastName(treePath);
        dir = openInTree(treeFd, parentOf(treePath), O_RDONLY | O_DIRECTORY, true);
        if (!dir) throw pathError("open", parentOf(treePath), errno);
    }
    if (name.empty() || name == "." || name == "..") throw Error("cannot copy " + hostPath + " to " + treePath);
    copyNode(source.get(), st, dir.get(), name, treePath);
}

void copyOutOfTree(int source, const std::string& sourceName, const std::string& hostPath) {
    struct stat st = statOf(source, sourceName);
    std::string name = sourceName;
    UniqueFd dir(::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) throw pathError("open", hostPath, errno);
        std::string parent = fs::clean(hostPath);
        auto slash = parent.rfind('/');
        name = slash == std::string::npos ? parent : parent.substr(slash + 1);
        parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
        dir = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) throw pathError("open", parent, errno);
    }
    if (name.empty() || name == "." || name == "..") throw Error("cannot copy " + sourceName + " to " + hostPath);
    copyNode(source, st, dir.get(), name, hostPath);
}

}  // namespace zaro::fs
