#include "storage/davuror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::storage {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates dir (and missing parents below target) with 0755, refusing any
// existing component that is not a real directory: a symbolic link left in
// the target must not carry files out of it.
void makeDirBeneath(const std::string& target, const std::string& rel) {
    std::string cur = target;
    struct stat st;
    // The target itself was chosen by the caller and may be reached by a link.
    if (::stat(cur.c_str(), &st) != 0) {
        fs::mkdirAll(cur, 0755);
    } else if (!S_ISDIR(st.st_mode)) {
        throw pathError("mkdir", cur, ENOTDIR);
    }
    if (rel.empty() || rel == ".") return;
    for (const auto& part : text::split(rel, "/")) {
        cur += "/" + part;
        if (::lstat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw pathError("mkdir", cur, ENOTDIR);
            continue;
        }
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) throw pathError("mkdir", cur, errno);
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw pathError("mkdir", cur, ENOTDIR);
    }
}

std::string parentOf(const std::string& rel) {
    auto i = rel.rfind('/');
    return i == std::string::npos ? "" : rel.substr(0, i);
}

// Removes whatever sits at dst (never a directory) so the object can be
// placed anew; an existing file is never written through.
int clearDestination(const std::string& dst) {
    struct stat st;
    if (::lstat(dst.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

void copyFileForAssembly(const std::string& src, const std::string& dst) {
    Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (in.fd < 0) throw pathError("open", src, errno);
    struct stat st;
    if (::fstat(in.fd, &st) != 0) throw pathError("stat", src, errno);
    if (int err = clearDestination(dst)) throw pathError("remove", dst, err);
    // O_EXCL|O_NOFOLLOW: only a file we create here is ever written.
    std::string tmp = dst + ".davuror-" + crypto::hexEncode(crypto::randomBytes(6));
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777)};
    if (out.fd < 0) throw pathError("open", dst, errno);
    bool ok = false;
    struct Cleanup {
        const std::string& p;
        bool& ok;
        ~Cleanup() {
            if (!ok) ::unlink(p.c_str());
        }
    } cleanup{tmp, ok};
    ::fchmod(out.fd, st.st_mode & 07777);
    off_t left = st.st_size;
    // copy_file_range keeps the bytes in the kernel (and reflinks where the
    // file system can); fall back to read/write if it is refused.
    while (left > 0) {
        ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, static_cast<size_t>(left), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                throw pathError("write", dst, errno);
            std::vector<char> buf(1 << 20);
            for (;;) {
                ssize_t r = ::read(in.fd, buf.data(), buf.size());
                if (r < 0) {
                    if (errno == EINTR) continue;
                    throw pathError("read", src, errno);
                }
                if (r == 0) break;
                for (ssize_t off = 0; off < r;) {
                    ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(r - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        throw pathError("write", dst, errno);
                    }
                    off += w;
                }
            }
            break;
        }
        if (n == 0) break;
        left -= n;
    }
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw pathError("close", dst, errno);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) throw pathError("rename", dst, errno);
    ok = true;
}

DavuRor::DavuRor(CASStore store, std::string baseDir) : store_(std::move(store)), baseDir_(std::move(baseDir)) {}

DavuRor NewDavuRor(CASStore store, const std::string& baseDir) { return DavuRor(std::move(store), baseDir); }

AssemblyResult DavuRor::Assemble(const BlobManifest& m, const std::string& target) const {
    auto start = std::chrono::steady_clock::now();
    AssemblyResult r;
    r.TargetDir = target.empty() ? fs::join(baseDir_, m.Name) : target;
    std::vector<BlobEntry> entries;
    try {
        entries = store_.ResolveBlobList(m);
    } catch (const std::exception& e) {
        throw Error::wrap("davuror assemble", e);
    }
    std::sort(entries.begin(), entries.end(), [](const BlobEntry& a, const BlobEntry& b) { return a.RelPath < b.RelPath; });
    const std::string root = fs::clean(r.TargetDir);
    std::set<std::string> handled;  // full paths of directories already made

    for (const auto& e : entries) {
        std::string dst = fs::join(root, e.RelPath);
        if (!fs::isBeneath(root, dst) || e.RelPath.find('\0') != std::string::npos) {
            r.Errors.push_back("skip " + e.RelPath + ": path leaves the target directory");
            continue;
        }
        std::string rel = dst == root ? "" : dst.substr(root == "/" ? 1 : root.size() + 1);
        std::string dir = rel.empty() ? fs::join(root, "..") : fs::join(root, parentOf(rel));
        if (!handled.count(dir)) {
            try {
                if (rel.empty()) {
                    fs::mkdirAll(dir, 0755);
                } else {
                    makeDirBeneath(root, parentOf(rel));
                }
            } catch (const std::exception& ex) {
                r.Errors.push_back("mkdir " + dir + ": " + ex.what());
                continue;
            }
            auto parts = text::split(e.RelPath, "/");
            for (size_t i = 1; i < parts.size(); ++i) {
                std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
                if (handled.insert(fs::join(root, text::join(head, "/"))).second) ++r.DirsCreated;
            }
            handled.insert(dir);
        }

        const std::string& obj = e.BlobPath;
        struct stat ost;
        bool ostOk = ::stat(obj.c_str(), &ost) == 0;
        int linkErr = 0;
        if (::link(obj.c_str(), dst.c_str()) != 0) {
            linkErr = errno;
            if (linkErr == EEXIST) {
                struct stat dst_st;
                if (ostOk && ::lstat(dst.c_str(), &dst_st) == 0 && dst_st.st_ino == ost.st_ino &&
                    dst_st.st_dev == ost.st_dev) {
                    linkErr = 0;  // already this object, from an earlier assembly
                } else if (int err = clearDestination(dst); err != 0) {
                    linkErr = err;
                } else if (::link(obj.c_str(), dst.c_str()) == 0) {
                    linkErr = 0;
                } else {
                    linkErr = errno;
                }
            }
        }
        if (linkErr != 0) {
            try {
                copyFileForAssembly(obj, dst);
                r.Errors.push_back("hard-link failed for " + e.RelPath + ", fell back to copy");
            } catch (const std::exception& ex) {
                r.Errors.push_back("link/copy " + e.RelPath + ": " + pathError("link", obj + " " + dst, linkErr).message() +
                                   " / " + ex.what());
                continue;
            }
        }
        if (ostOk) r.TotalBytes += ost.st_size;
        ++r.FilesLinked;
    }
    r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

}  // namespace zaro::storage
