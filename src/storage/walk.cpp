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

UniqueFd openat2InRoot(int rootFd, const std::string& rel, int flags) {
    return fs::openat2(rootFd, rel, flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

// Reopens an O_PATH descriptor of a regular file for reading, without a
// second path lookup that the tree could race.
UniqueFd reopenForRead(int pathFd) {
    std::string proc = "/proc/self/fd/" + std::to_string(pathFd);
    return UniqueFd(::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

void emitOpened(IngestEntry& e, const std::string& shown, UniqueFd fd) {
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
    e.fd = std::move(fd);
}

// Opens the target of a link inside the tree. Returns false when the target
// is a special file, which is left out like one met directly.
bool openLink(int rootFd, const std::string& shown, IngestEntry& e) {
    UniqueFd p = openat2InRoot(rootFd, e.relPath, O_PATH | O_CLOEXEC);
    if (!p) {
        e.error = pathError("open", shown, errno).message();
        return true;
    }
    struct stat st;
    if (::fstat(p.get(), &st) != 0) {
        e.error = pathError("stat", shown, errno).message();
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        e.error = pathError("read", shown, EISDIR).message();
        e.readFailed = true;
        return true;
    }
    if (!S_ISREG(st.st_mode)) return false;
    UniqueFd fd = reopenForRead(p.get());
    if (!fd) {
        // Without /proc: resolve again, still confined to the tree, and check
        // that the same file came back.
        fd = openat2InRoot(rootFd, e.relPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (!fd) {
            e.error = pathError("open", shown, errno).message();
            return true;
        }
        struct stat st2;
        if (::fstat(fd.get(), &st2) != 0 || st2.st_ino != st.st_ino || st2.st_dev != st.st_dev) {
            e.error = "open " + shown + ": file changed during the walk";
            return true;
        }
    }
    emitOpened(e, shown, std::move(fd));
    return true;
}

// Starts reading a file the walk will reach soon. Files are read one after
// another, so without this the disk serves one small file at a time; with a
// window of them requested ahead it works on many at once.
void prefetch(int dirFd, const std::string& name) {
    UniqueFd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f) ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_WILLNEED);  // no effect on anything but a file
}

constexpr size_t kPrefetchAhead = 32;

class Walker {
public:
    Walker(int rootFd, std::string rootPath, const std::function<bool(const IngestEntry&)>& fn)
        : rootFd_(rootFd), rootPath_(std::move(rootPath)), fn_(fn) {}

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
        size_t ahead = 0;  // names[0..ahead) have been prefetched
        for (size_t i = 0; i < names.size(); ++i) {
            const Named& n = names[i];
            for (ahead = std::max(ahead, i); ahead < names.size() && ahead < i + kPrefetchAhead; ++ahead)
                if (names[ahead].type == DT_REG) prefetch(fd, names[ahead].name);
            unsigned char type = n.type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = IFTODT(st.st_mode);
            }
            std::string rel = prefix.empty() ? n.name : prefix + "/" + n.name;
            if (type == DT_DIR) {
                UniqueFd sub(::openat(fd, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub) continue;
                if (!dir(std::move(sub), rel)) return false;
                continue;
            }
            IngestEntry e;
            e.relPath = rel;
            const std::string shown = fs::join(rootPath_, rel);
            if (type == DT_REG) {
                // O_NOFOLLOW and O_NONBLOCK: a link or FIFO swapped in after
                // readdir is neither followed nor waited on.
                UniqueFd f(::openat(fd, n.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
                if (!f) {
                    e.error = pathError("open", shown, errno).message();
                } else {
                    struct stat st;
                    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                    e.fd = std::move(f);
                }
            } else if (type == DT_LNK) {
                e.link = true;
                if (!openLink(rootFd_, shown, e)) continue;
            } else {
                continue;  // FIFO, socket, device, whiteout: no content
            }
            if (!fn_(e)) return false;
        }
        return true;
    }

private:
    int rootFd_;
    std::string rootPath_;  // the root as given, cleaned: what error texts name
    const std::function<bool(const IngestEntry&)>& fn_;
};

}  // namespace

void walkIngestTree(const std::string& root, const std::function<bool(const IngestEntry&)>& fn) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return;  // nothing to walk
    if (S_ISDIR(st.st_mode)) {
        UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return;
        UniqueFd rootFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!rootFd) return;
        Walker(rootFd.get(), fs::clean(root), fn).dir(std::move(fd), "");
        return;
    }
    // The root itself is the one entry ".". The caller named it, so a link
    // given as the root is followed; a directory reached so cannot be read
    // as a file.
    IngestEntry e;
    e.relPath = ".";
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
    const std::string shown = fs::clean(root);
    UniqueFd f(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!f) {
        e.error = pathError("open", shown, errno).message();
    } else {
        struct stat fst;
        if (::fstat(f.get(), &fst) == 0 && !S_ISREG(fst.st_mode) && !S_ISDIR(fst.st_mode)) return;
        emitOpened(e, shown, std::move(f));
    }
    fn(e);
}

}  // namespace zaro::storage
