/*
 * Walks, opens and checks files relative to directory descriptors, so that a path is not looked up
 * again from its start between a check and its use. openDirs goes down one name at a time, and
 * refuseLinkAt examines the last name where a file is to be put. walkBeneath reports each
 * non-directory with its lstat, which readSeenFile can later compare with the file it opens.
 * Device and inode numbers decide whether two looks found the same object.
 */
#include "bundle/place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::bundle {

std::vector<std::string> pathNames(const std::string& rel) {
    std::vector<std::string> out;
    for (auto& n : text::split(rel, "/"))
        if (!n.empty() && n != ".") out.push_back(std::move(n));
    return out;
}

namespace {

std::string under(const std::string& shown, const std::string& name) { return shown + "/" + name; }

// Why the entry at name is no directory to step into, when it is a link or another kind.
[[noreturn]] void refuseLevel(int dirFd, const std::string& name, const std::string& shown, int err) {
    // A link and a plain file can both fail the open with ENOTDIR, so a second look picks the
    // message. err comes in as an argument because fstatat may change errno.
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw Error(under(shown, name) + ": symbolic link, refused");
    throw pathError("open", under(shown, name), err);
}

}  // namespace

UniqueFd openDirs(int dirFd, const std::vector<std::string>& names, std::size_t count, const std::string& shown,
                  bool make) {
    // Starting from a duplicate leaves the caller's dirFd open, and a count of 0 returns just that
    // duplicate. With names a, b, c and count 2, a and a/b are opened and c is left to the caller.
    UniqueFd cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!cur) throw sysError("dup", errno);
    std::string at = shown;
    for (std::size_t i = 0; i < count && i < names.size(); ++i) {
        const std::string& name = names[i];
        UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            if (!make) return {};
            if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                throw pathError("mkdir", under(at, name), errno);
            // EEXIST means another process made the name first. The same flags apply to this open,
            // so a link put there is refused as well.
            next.reset(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) refuseLevel(cur.get(), name, at, errno);
        cur = std::move(next);
        at = under(at, name);
    }
    return cur;
}

void refuseLinkAt(int dirFd, const std::string& name, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw pathError("lstat", under(shown, name), errno);
    }
    if (S_ISLNK(st.st_mode)) throw Error(under(shown, name) + ": symbolic link, refused");
    if (S_ISDIR(st.st_mode)) throw Error(under(shown, name) + ": is a directory");
}

void walkBeneath(const std::string& dir, const struct stat& opened, const PackFn& fn) {
    bool topChecked = false;
    fs::walkAt(dir, [&](int dirfd, const std::string& name, const std::string& rel, const struct stat& st) {
        // A rel without a slash lies directly in the top, so dirfd is the top itself and can be
        // compared with opened. Once is enough.
        if (!topChecked && rel.find('/') == std::string::npos) {
            struct stat top {};
            if (::fstat(dirfd, &top) != 0) throw pathError("stat", dir, errno);
            if (top.st_dev != opened.st_dev || top.st_ino != opened.st_ino)
                throw Error(dir + ": replaced while it was read, refused");
            topChecked = true;
        }
        if (S_ISDIR(st.st_mode)) return true;
        fn(dirfd, name, rel, st);
        return false;
    });
}

std::string readSeenFile(int dirFd, const std::string& name, const struct stat& seen, const std::string& shown,
                         std::size_t maxBytes) {
    // Looked at before it is opened: a FIFO or device node put at the name
    // since is refused unopened.
    struct stat st {};
    UniqueFd fd = fs::openRegularAt(dirFd, name, O_RDONLY | O_NOFOLLOW, &st);
    // These three codes mean the name now holds another kind of node, so they get the "replaced"
    // message below; other failures keep their own errno.
    if (!fd && errno != ELOOP && errno != EISDIR && errno != ENXIO) throw pathError("open", shown, errno);
    if (!fd || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        throw Error(shown + ": replaced while it was read, refused");
    return fs::readOpenFileCapped(fd.get(), shown, maxBytes);
}

}  // namespace zaro::bundle
