#include "storage/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/dirchain.h"
#include "base/fs.h"
#include "base/syserror.h"

namespace zaro::storage {
namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr uint64_t kInRoot = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

// Reopens an O_PATH descriptor of a regular file for reading, without a
// second path lookup that the tree could race.
UniqueFd reopenForRead(int pathFd) {
    std::string proc = "/proc/self/fd/" + std::to_string(pathFd);
    return UniqueFd(::open(proc.c_str(), kReadFlags));
}

// An opened file that must be a regular one: a directory is an entry that
// cannot be read, anything else has no content.
void checkOpened(IngestEntry& e, const std::string& shown, UniqueFd fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        e.error = pathError("stat", shown, errno).message();
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        e.error = pathError("read", shown, EISDIR).message();
        e.readFailed = true;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        e.skip = true;
        return;
    }
    e.fd = std::move(fd);
    e.regular = true;
}

// Opens the target of a link inside the tree.
void openLink(int rootFd, const std::string& rel, const std::string& shown, IngestEntry& e) {
    UniqueFd p = fs::openat2(rootFd, rel, O_PATH | O_CLOEXEC, kInRoot);
    if (!p) {
        // Resolved as if the tree were the root, a link is looked up by its
        // whole path; one too deep for that is neither read nor a link to
        // leave out, but a file the ingest cannot keep.
        e.unresolved = errno == ENAMETOOLONG && rel.size() >= PATH_MAX;
        e.error = pathError("open", shown, errno).message();
        return;
    }
    struct stat st;
    if (::fstat(p.get(), &st) != 0) {
        e.error = pathError("stat", shown, errno).message();
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        checkOpened(e, shown, std::move(p));  // a directory or a special file
        return;
    }
    UniqueFd fd = reopenForRead(p.get());
    if (!fd) {
        // Without /proc: resolve again, still confined to the tree, and check
        // that the same file came back.
        fd = fs::openat2(rootFd, rel, kReadFlags, kInRoot);
        if (!fd) {
            e.error = pathError("open", shown, errno).message();
            return;
        }
        struct stat st2;
        if (::fstat(fd.get(), &st2) != 0 || st2.st_ino != st.st_ino || st2.st_dev != st.st_dev) {
            e.error = "open " + shown + ": file changed during the walk";
            return;
        }
    }
    checkOpened(e, shown, std::move(fd));
}

// A directory or entry that is gone or closed to us is passed over; any
// other failure (out of descriptors or memory) stops the walk naming it,
// never a silent gap in the tree.
bool passedOver(int err) { return err == ENOENT || err == EACCES || err == EPERM || err == ENOTDIR || err == ELOOP; }

// Depth-first in byte order of names over a TreeDescent: the descriptors
// held stay bounded whatever the tree's depth, and each entry is examined
// and opened relative to its own directory.
void walkItems(UniqueFd rootFd, const std::string& shownRoot, const std::function<bool(IngestItem&&)>& fn,
               const std::function<void()>& beforeRead, const IngestTree::SkippedFn& skipped) {
    auto shown = [&](const std::string& rel) { return rel.empty() ? shownRoot : fs::join(shownRoot, rel); };
    // An entry that vanished was never there to keep; one closed to us is
    // data left out, which the caller may have to say.
    auto passOver = [&](const char* op, const std::string& rel, int err) {
        if (!passedOver(err)) throw pathError(op, shown(rel), err);
        if (err != ENOENT && skipped) skipped(rel, pathError(op, shown(rel), err).message());
    };
    beforeRead();
    std::vector<fs::DirEntry> top = fs::listSorted(rootFd.get(), [&] { return shownRoot; });
    fs::TreeDescent tree(std::move(rootFd), shownRoot, std::move(top));
    while (fs::DirEntry* e = tree.next()) {
        unsigned char type = e->type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(tree.fd(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                passOver("lstat", tree.rel(), errno);
                continue;
            }
            type = IFTODT(st.st_mode);
        }
        if (type == DT_DIR) {
            beforeRead();
            UniqueFd sub(::openat(tree.fd(), e->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                passOver("open", tree.rel(), errno);
                continue;
            }
            std::vector<fs::DirEntry> entries = fs::listSorted(sub.get(), [&] { return shown(tree.rel()); });
            tree.enter(std::move(sub), std::move(entries));
            continue;
        }
        // FIFOs, sockets, devices and whiteouts have no content.
        if (type != DT_REG && type != DT_LNK) continue;
        if (!fn({tree.rel(), type == DT_LNK})) return;
    }
}

}  // namespace

IngestTree::IngestTree(const std::string& root) : root_(root), shownRoot_(fs::clean(root)) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return;  // nothing to walk
    if (S_ISDIR(st.st_mode)) {
        rootFd_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (rootFd_) kind_ = Kind::Dir;
        else rootErr_ = errno;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        kind_ = Kind::File;
    }
}

void IngestTree::walk(const std::function<bool(IngestItem&&)>& fn, const std::function<void()>& beforeRead,
                      const SkippedFn& skipped) const {
    if (kind_ == Kind::File) {
        fn({".", false});
        return;
    }
    if (kind_ != Kind::Dir) {
        if (rootErr_ != 0 && rootErr_ != ENOENT && skipped) skipped(".", pathError("open", shownRoot_, rootErr_).message());
        return;
    }
    UniqueFd fd(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return;
    walkItems(std::move(fd), shownRoot_, fn, beforeRead, skipped);
}

std::string IngestTree::shown(const std::string& relPath) const {
    return relPath == "." ? shownRoot_ : fs::join(shownRoot_, relPath);
}

IngestEntry IngestTree::open(const IngestItem& item) const {
    IngestEntry e;
    const std::string shown = this->shown(item.relPath);
    if (kind_ == Kind::File) {
        // The root itself: the caller named it, so a link given as the root
        // is followed; a directory reached so cannot be read as a file.
        UniqueFd f(::open(root_.c_str(), kReadFlags));
        if (!f) {
            e.error = pathError("open", shown, errno).message();
            return e;
        }
        checkOpened(e, shown, std::move(f));
        return e;
    }
    if (item.link) {
        openLink(rootFd_.get(), item.relPath, shown, e);
        return e;
    }
    // Beneath the root with no link on the way, the last name included: a
    // link or FIFO swapped in after the listing is neither followed nor
    // waited on. Whether it is still a regular file is checked by its reader.
    UniqueFd f = fs::openat2(rootFd_.get(), item.relPath, kReadFlags | O_NOFOLLOW,
                               RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!f) {
        e.error = pathError("open", shown, errno).message();
        return e;
    }
    e.fd = std::move(f);
    return e;
}

}  // namespace zaro::storage
