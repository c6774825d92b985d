#include "storage/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

class IngestWalker {
public:
    IngestWalker(const std::function<bool(IngestItem&&)>& fn, const std::function<void()>& beforeRead)
        : fn_(fn), beforeRead_(beforeRead) {}

    // Returns false once the callback asked to stop.
    bool dir(UniqueFd dirFd, const std::string& prefix) {
        UniqueDir d(::fdopendir(dirFd.get()));
        if (!d) return true;
        dirFd.release();  // the stream owns it now
        struct Named {
            std::string name;
            unsigned char type;
        };
        std::vector<Named> names;
        while (struct dirent* de = ::readdir(d.get())) {
            std::string_view n = de->d_name;
            if (n == "." || n == "..") continue;
            names.push_back({std::string(n), de->d_type});
        }
        std::sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
        int fd = ::dirfd(d.get());
        for (const Named& n : names) {
            unsigned char type = n.type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = IFTODT(st.st_mode);
            }
            std::string rel = prefix.empty() ? n.name : prefix + "/" + n.name;
            if (type == DT_DIR) {
                beforeRead_();
                UniqueFd sub(::openat(fd, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub) continue;
                if (!dir(std::move(sub), rel)) return false;
                continue;
            }
            // FIFOs, sockets, devices and whiteouts have no content.
            if (type != DT_REG && type != DT_LNK) continue;
            if (!fn_({std::move(rel), type == DT_LNK})) return false;
        }
        return true;
    }

private:
    const std::function<bool(IngestItem&&)>& fn_;
    const std::function<void()>& beforeRead_;
};

}  // namespace

IngestTree::IngestTree(const std::string& root) : root_(root), shownRoot_(fs::clean(root)) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return;  // nothing to walk
    if (S_ISDIR(st.st_mode)) {
        rootFd_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (rootFd_) kind_ = Kind::Dir;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        kind_ = Kind::File;
    }
}

void IngestTree::walk(const std::function<bool(IngestItem&&)>& fn, const std::function<void()>& beforeRead) const {
    if (kind_ == Kind::File) {
        fn({".", false});
        return;
    }
    if (kind_ != Kind::Dir) return;
    UniqueFd fd(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return;
    beforeRead();
    IngestWalker(fn, beforeRead).dir(std::move(fd), "");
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
