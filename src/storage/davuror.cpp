#include "storage/davuror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::storage {
namespace {

std::string parentOf(const std::string& rel) {
    auto i = rel.rfind('/');
    return i == std::string::npos ? "" : rel.substr(0, i);
}

// Removes whatever sits at name in dirFd (never a directory) so the object
// can be placed anew; an existing file is never written through.
int clearDestination(int dirFd, const std::string& name) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// The open directories from the target down to the directory of the current
// entry. Entries come sorted, so neighbours share most of the chain and a
// file costs one link; each component is opened with O_NOFOLLOW and every
// file is placed relative to its directory's descriptor, so a symbolic link
// inside the target (left there or swapped in) never carries files out.
class DirChain {
public:
    explicit DirChain(std::string root) : root_(std::move(root)) {}

    // The descriptor of the directory rel ("" is the target), creating the
    // missing components with 0755 when create is set. Throws "mkdir <dir>: ...".
    int enter(const std::string& rel, bool create) {
        if (fds_.empty()) openRoot();
        std::vector<std::string> parts = rel.empty() ? std::vector<std::string>{} : text::split(rel, "/");
        size_t keep = 0;
        while (keep < parts.size() && keep < names_.size() && parts[keep] == names_[keep]) ++keep;
        while (names_.size() > keep) {
            fds_.pop_back();
            names_.pop_back();
        }
        std::string shown = root_;
        for (size_t i = 0; i < keep; ++i) shown += "/" + parts[i];
        for (size_t i = keep; i < parts.size(); ++i) {
            shown += "/" + parts[i];
            const char* name = parts[i].c_str();
            if (create && ::mkdirat(fds_.back().get(), name, 0755) != 0 && errno != EEXIST)
                throw pathError("mkdir", shown, errno);
            // O_PATH: enough for the *at calls, and needs no read permission.
            UniqueFd fd(::openat(fds_.back().get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) throw pathError("mkdir", shown, errno == ELOOP ? ENOTDIR : errno);
            fds_.push_back(std::move(fd));
            names_.push_back(parts[i]);
        }
        return fds_.back().get();
    }

private:
    // The target itself was chosen by the caller and may be reached by a link.
    void openRoot() {
        struct stat st;
        if (::stat(root_.c_str(), &st) != 0) {
            fs::mkdirAll(root_, 0755);
        } else if (!S_ISDIR(st.st_mode)) {
            throw pathError("mkdir", root_, ENOTDIR);
        }
        UniqueFd fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd) throw pathError("mkdir", root_, errno);
        fds_.push_back(std::move(fd));
    }

    std::string root_;
    std::vector<UniqueFd> fds_;       // fds_[0] the target, then one per name
    std::vector<std::string> names_;  // components below the target
};

// Makes name in dirFd a hard link to obj. An existing entry that already is
// this object is kept; anything else there makes the link fail (EEXIST), and
// the caller's copy fallback replaces it. Returns 0 or the link's errno.
// The object is named relative to objFd (the objects directory, or
// AT_FDCWD with a full path), which spares the kernel the path walk.
int linkObject(int objFd, const std::string& obj, int dirFd, const std::string& name) {
    if (::linkat(objFd, obj.c_str(), dirFd, name.c_str(), 0) == 0) return 0;
    int err = errno;
    if (err != EEXIST) return err;
    struct stat ost, dst;
    if (::fstatat(objFd, obj.c_str(), &ost, 0) == 0 && ::fstatat(dirFd, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 &&
        dst.st_ino == ost.st_ino && dst.st_dev == ost.st_dev)
        return 0;  // already this object, from an earlier assembly
    return err;
}

// Makes name in dirFd a new file holding the object's bytes, with its
// permission bits. Whatever sat at the name is removed first, never written
// through; a failed copy leaves nothing at the name.
void copyObject(int objFd, const std::string& obj, int dirFd, const std::string& name, const std::string& shown) {
    UniqueFd in(::openat(objFd, obj.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) throw pathError("open", obj, errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throw pathError("stat", obj, errno);
    if (!S_ISREG(st.st_mode)) throw Error("open " + obj + ": not a regular file");
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd out(::openat(dirFd, name.c_str(), kCreate, 0600));
    if (!out && errno == EEXIST) {
        if (int err = clearDestination(dirFd, name)) throw pathError("remove", shown, err);
        out.reset(::openat(dirFd, name.c_str(), kCreate, 0600));
    }
    if (!out) throw pathError("create", shown, errno);
    try {
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw pathError("chmod", shown, errno);
        fs::copyData(in.get(), out.get(), shown, obj);
        if (::close(out.release()) != 0) throw pathError("close", shown, errno);
    } catch (...) {
        ::unlinkat(dirFd, name.c_str(), 0);
        throw;
    }
}

}  // namespace

void copyFileForAssembly(const std::string& src, const std::string& dst) {
    copyFileForAssembly(AT_FDCWD, src, src, dst);
}

void copyFileForAssembly(int dirFd, const std::string& name, const std::string& src, const std::string& dst) {
    // Looked at before it is opened: a FIFO or device node is refused unopened.
    struct stat st {};
    UniqueFd in = fs::openRegularAt(dirFd, name, O_RDONLY | (dirFd == AT_FDCWD ? 0 : O_NOFOLLOW), &st);
    if (!in) throw pathError("open", src, errno);
    // Not synced file by file: trees are assembled a file at a time into a
    // staging directory that is swapped in whole, and a caller that keeps
    // the tree syncs it once (fs::syncFileSystem) before the swap.
    fs::copyFileReplacing(in.get(), dst, rootsModeOf(st), {.srcName = src, .staged = true});
}

mode_t rootsModeOf(const struct stat& st) {
    mode_t mode = st.st_mode & 07777;
    if (st.st_uid != 0) mode &= ~S_ISUID;
    if (st.st_gid != 0) mode &= ~S_ISGID;
    return mode;
}

DavuRor::DavuRor(CASStore store, std::string baseDir) : store_(std::move(store)), baseDir_(std::move(baseDir)) {}

DavuRor NewDavuRor(CASStore store, const std::string& baseDir) { return DavuRor(std::move(store), baseDir); }

void requireComplete(const AssemblyResult& r) {
    if (r.Failures.empty()) return;
    std::vector<std::string> first(r.Failures.begin(), r.Failures.begin() + std::min<size_t>(3, r.Failures.size()));
    throw Error(std::to_string(r.Failures.size()) + " of " + std::to_string(r.Failures.size() + r.FilesLinked) +
                " files could not be placed: " + text::join(first, "; "));
}

AssemblyResult DavuRor::Assemble(const BlobManifest& m, const std::string& target, Placement how) const {
    auto start = std::chrono::steady_clock::now();
    AssemblyResult r;
    r.TargetDir = target.empty() ? fs::join(baseDir_, m.Name) : target;
    std::vector<BlobEntry> entries = withContext("davuror assemble", [&] { return store_.ResolveBlobList(m); });
    // ResolveBlobList gives the entries in the manifest's key order, which is
    // ascending byte order already: no second sort.
    const std::string root = fs::clean(r.TargetDir);
    std::unordered_set<std::string> handled;  // directories already made, relative to the target
    DirChain chain(root);
    UniqueFd objects(::open(store_.objectsDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int copiedInstead = 0;
    std::string firstLinkFailure;
    auto fail = [&](std::string why) {
        r.Failures.push_back(why);
        r.Errors.push_back(std::move(why));
    };

    for (const auto& e : entries) {
        std::string dst = fs::join(root, e.RelPath);
        if (!fs::isBeneath(root, dst) || e.RelPath.find('\0') != std::string::npos) {
            fail("skip " + e.RelPath + ": path leaves the target directory");
            continue;
        }
        std::string rel = dst == root ? "" : dst.substr(root == "/" ? 1 : root.size() + 1);
        int dirFd = AT_FDCWD;
        std::string name = dst;
        if (rel.empty()) {
            // The entry is the target itself: placed by path in its parent.
            std::string dir = fs::join(root, "..");
            if (!handled.count(dir)) {
                try {
                    fs::mkdirAll(dir, 0755);
                } catch (const std::exception& ex) {
                    fail("mkdir " + dir + ": " + ex.what());
                    continue;
                }
                handled.insert(dir);
            }
        } else {
            std::string dirRel = parentOf(rel);
            bool known = handled.count(dirRel) > 0;
            try {
                dirFd = chain.enter(dirRel, !known);
            } catch (const std::exception& ex) {
                fail("mkdir " + fs::join(root, dirRel) + ": " + ex.what());
                continue;
            }
            if (!known) {
                for (size_t i = dirRel.find('/'); i != std::string::npos; i = dirRel.find('/', i + 1))
                    if (handled.insert(dirRel.substr(0, i)).second) ++r.DirsCreated;
                if (!dirRel.empty() && handled.insert(dirRel).second) ++r.DirsCreated;
                handled.insert(dirRel);
            }
            name = rel.substr(dirRel.empty() ? 0 : dirRel.size() + 1);
        }

        if (how == Placement::Copy) {
            try {
                if (objects) {
                    copyObject(objects.get(), e.Digest, dirFd, name, dst);
                } else {
                    copyObject(AT_FDCWD, e.BlobPath, dirFd, name, dst);
                }
            } catch (const std::exception& ex) {
                fail("copy " + e.RelPath + ": " + ex.what());
                continue;
            }
        } else if (int linkErr = objects ? linkObject(objects.get(), e.Digest, dirFd, name)
                                         : linkObject(AT_FDCWD, e.BlobPath, dirFd, name)) {
            try {
                copyFileForAssembly(e.BlobPath, dst);
                if (copiedInstead++ == 0) firstLinkFailure = e.RelPath + ": " + errnoText(linkErr);
            } catch (const std::exception& ex) {
                fail("link/copy " + e.RelPath + ": " + pathError("link", e.BlobPath + " " + dst, linkErr).message() +
                     " / " + ex.what());
                continue;
            }
        }
        if (e.size >= 0) r.TotalBytes += e.size;
        ++r.FilesLinked;
    }
    // One note for all of them: a tree on another file system copies every file.
    if (copiedInstead == 1) {
        r.Errors.push_back("hard-link failed for " + firstLinkFailure + ", fell back to copy");
    } else if (copiedInstead > 1) {
        r.Errors.push_back("hard-link failed for " + std::to_string(copiedInstead) + " files, fell back to copy (first: " +
                           firstLinkFailure + ")");
    }
    r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

}  // namespace zaro::storage
