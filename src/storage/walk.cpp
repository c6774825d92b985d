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

constexpr uint64_t kInRoot = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

// Opens rel below dirFd (resolve: how, with openat2's RESOLVE_* bits; 0: a
// plain openat) only when it is a regular file, looked at first
// (fs::openRegularAt): a FIFO, socket or device node, there from the start
// or swapped in after the listing, is passed over unopened.
void openExamined(int dirFd, const std::string& rel, int noFollow, uint64_t resolve, const std::string& shown,
                  IngestEntry& e) {
    struct stat st {};
    UniqueFd fd = fs::openRegularAt(dirFd, rel, O_RDONLY | noFollow, &st, resolve);
    if (fd) {
        e.fd = std::move(fd);
        return;
    }
    const int err = errno;
    if (err == EISDIR && S_ISDIR(st.st_mode)) {
        e.error = pathError("read", shown, EISDIR).message();
        e.readFailed = true;
    } else if (err == ENXIO && st.st_mode != 0 && !S_ISREG(st.st_mode)) {
        e.skip = true;
    } else {
        // Resolved as if the tree were the root, a link is looked up by its
        // whole path; one too deep for that is neither read nor a link to
        // leave out, but a file the ingest cannot keep.
        e.unresolved = (resolve & RESOLVE_IN_ROOT) != 0 && err == ENAMETOOLONG && rel.size() >= PATH_MAX;
        e.error = pathError("open", shown, err).message();
    }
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
        openExamined(AT_FDCWD, root_, 0, 0, shown, e);
        return e;
    }
    if (item.link) {
        // The link's target inside the tree, resolved as if the tree were the root.
        openExamined(rootFd_.get(), item.relPath, 0, kInRoot, shown, e);
        return e;
    }
    // Beneath the root with no link on the way, the last name included: a
    // link swapped in after the listing is not followed.
    openExamined(rootFd_.get(), item.relPath, O_NOFOLLOW, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS,
                 shown, e);
    return e;
}

}  // namespace zaro::storage
